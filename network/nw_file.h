// Whole-file reads and folders, and the service's whole-file saves (the common library's
// WriteFileAtomic and RemoveStaleTemps) with the guard that lets the service end between two of
// them.
#pragma once

#include <string>

#include "whole_file.h"

// Reads the whole file into *content. 0, or the errno of the failed open or read (ENOENT for a
// missing file).
int ReadWholeFile(const std::string& path, std::string* content);
// Creates path and its missing parents (mode 0755). 0 or -1.
int MakeDirs(const std::string& path);

// Every file the service writes goes through here: WriteFileAtomic, one save at a time.
int SaveFile(const std::string& path, const std::string& content, mode_t mode);
// For the service's end: waits for the save in progress (renamed, or its temporary file removed),
// and holds every later one for ever, so that the process ends with no temporary file of its own.
void StopSaves();
