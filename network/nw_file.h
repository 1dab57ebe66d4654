// Whole-file writes that a crash or power cut cannot leave half done, and whole-file reads.
#pragma once

#include <sys/types.h>

#include <string>

// Writes content to a temporary file in path's folder with the given mode, flushes it to disk and
// renames it over path (then flushes the folder). 0, or -1 with path unchanged.
int WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode);
// Reads the whole file into *content. 0, or the errno of the failed open or read (ENOENT for a
// missing file).
int ReadWholeFile(const std::string& path, std::string* content);
// Creates path and its missing parents (mode 0755). 0 or -1.
int MakeDirs(const std::string& path);
// Removes the temporary files that an interrupted WriteFileAtomic left beside path (path's name
// followed by ".tmp" and six characters). Returns how many were removed; each is logged.
int RemoveStaleTemps(const std::string& path);
