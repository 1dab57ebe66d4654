// Whole-file saves that a crash, a power cut or a name planted beside the file cannot spoil.
//
// The new content goes to a temporary file of a unique name in the file's own folder, created
// with O_EXCL (mkostemp: a name that already exists, a symbolic link among them, is never opened
// and another name is drawn), flushed to the medium and renamed over the file; then the folder is
// flushed. A reader sees the old file or the new one, whole, and nothing is written through a
// link or a fifo that someone left in the folder.
//     if (WriteFileAtomic(path, text, 0600) != 0) log("save %s: %s", path, strerror(errno));
// A save cut short leaves its temporary file (the file's name, ".tmp" and six characters);
// RemoveStaleTemps clears those at the next start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// How far a failed WriteFileAtomic came.
enum class WriteFileFailure {
    kNone,    // saved
    kCreate,  // no temporary file could be made (folder missing or not writable, no space)
    kWrite,   // the temporary file could not be written, flushed or renamed over the file
};

// Replaces path with size bytes of data, the new file having exactly the given mode (not masked by
// the umask). 0; or -1 with errno set, path unchanged, the temporary file removed and, when failure
// is given, the failed step in *failure.
int WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode,
                    WriteFileFailure* failure = nullptr);
int WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode,
                    WriteFileFailure* failure = nullptr);

// Removes the temporary files that interrupted saves of path left in its folder: regular files
// named as WriteFileAtomic names them; anything else (a link, a fifo, a folder) stays. Returns the
// paths removed, for the caller to log.
std::vector<std::string> RemoveStaleTemps(const std::string& path);
