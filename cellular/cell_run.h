// Starting outside programs (the modem reset script, the DHCP client, the driver tools) by
// argument vector: fork and execv, no shell, so no setting or reply can change the command line.
#pragma once

#include <string>
#include <vector>

namespace cellular {

// Runs `program` (an absolute path, already below the path root) with `args` (argv[1..]) and waits
// for it. Returns its exit status, or -1 when it could not be started or did not exit normally.
int RunAndWait(const std::string& program, const std::vector<std::string>& args);

// Starts `program` in the background and does not wait for it. The program is started through an
// intermediate child that ends at once, so no zombie is left behind. Returns 0 when the program was
// handed to execv, -1 when no process could be made.
int RunDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace cellular
