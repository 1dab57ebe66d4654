// Whole-file reads and folders; the whole-file saves (WriteFileAtomic, RemoveStaleTemps) are the
// common library's.
#pragma once

#include <string>

#include "whole_file.h"

// Reads the whole file into *content. 0, or the errno of the failed open or read (ENOENT for a
// missing file).
int ReadWholeFile(const std::string& path, std::string* content);
// Creates path and its missing parents (mode 0755). 0 or -1.
int MakeDirs(const std::string& path);
