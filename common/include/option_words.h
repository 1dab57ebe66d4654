// Unknown words of a command line: the station programs pass over an option they do not know, and
// name it in one warning line so that a typo is seen.
#pragma once

#include <string>
#include <vector>

// The option words of `args` (argv[0] first, a null at the end or not) that getopt_long, given
// `shortOptions` (getopt's letters, ':' after one that takes a value, an optional leading ':') and
// the one long option --help, passes over as unknown: each such word once, in order. A value that
// belongs to an option is never looked at as an option; "--" ends the options.
std::vector<std::string> UnknownOptionWords(const std::vector<char*>& args, const char* shortOptions);
