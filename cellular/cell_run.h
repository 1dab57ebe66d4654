// Starting outside programs (the modem reset script, the DHCP client, the driver tools) by
// argument vector: fork and execv, no shell, so no setting or reply can change the command line.
// Each runs under the deadline `limitMs` (Times().commandLimitMs, the common kCommandDeadlineMs):
// one still running then is ended with its process group and named in one log line, and the
// dialer goes on with its next step (outside_command.h).
#pragma once

#include <string>
#include <vector>

namespace cellular {

// Runs `program` (an absolute path, already below the path root) with `args` (argv[1..]) and waits
// for it, at most limitMs. Returns its exit status, or -1 when it could not be started, did not
// exit normally or ran past the deadline.
int RunAndWait(const std::string& program, const std::vector<std::string>& args, int limitMs);

// Starts `program` in the background and does not wait for it; it is reaped when it ends, and
// ended as above when it runs past limitMs. Returns 0 when the program was started, -1 when no
// process could be made.
int RunDetached(const std::string& program, const std::vector<std::string>& args, int limitMs);

}  // namespace cellular
