// Station path root: relocates every fixed path of the station below a root directory.
//
// Every fixed path (hardware files under /sys, serial devices under /dev, /ubi, /run, /tmp, /etc,
// the platform scripts) is written in the code as its absolute path on the station and passed
// through StationPath() before use:
//     int fd = muart_open(StationPath("/dev/ttymxc7").c_str());
// The root comes from the environment variable STATION_ROOT, read once per process (thread-safe,
// on first use). Unset or empty means "/" (paths unchanged). The variable is set only by the
// operator or a test harness (e.g. a temporary tree with fake sysfs files and a pseudo-terminal
// link), never from outside input; no program sets it.
#pragma once

#include <string>

// The root in effect ("" for "/"), without a trailing '/'.
const std::string& StationRoot();

// Maps an absolute fixed path below the root: "/sys/class/pwm/pwmchip0/pwm0/duty_cycle" with
// STATION_ROOT=/tmp/st gives "/tmp/st/sys/class/pwm/pwmchip0/pwm0/duty_cycle". A relative path
// (not starting with '/') is returned unchanged.
std::string StationPath(const std::string& absolute);

// The same mapping with an explicit root (as STATION_ROOT would hold it); pure, for tests and tools.
std::string StationPathWithRoot(const std::string& root, const std::string& absolute);

// One instance of a program at a time: takes an exclusive lock on the file at `path` (already
// mapped below the root). The file's folder is the lock's own: made here for this user only (mode
// 0700) when missing, and refused when it is a link, no folder, owned by another user or writable
// by group or others; the file is made mode 0600 and refused when it is a link, no regular file,
// owned by another user or writable by group or others. So only this user (and root) can hold the
// lock or take it away. Missing folders above the lock's own are made as usual (0755). The
// descriptor is close-on-exec, so that no program started by the caller keeps the lock after it,
// and is meant to stay open for the life of the process. Returns it, or -1 with errno:
// EWOULDBLOCK when another process holds the lock; any other error means the lock cannot be taken
// safely, and *problem (when given) then names the path and the reason.
int TakeProcessLock(const std::string& path, std::string* problem = nullptr);
