// Starting the build's own programs from a test. In a cross build the tests themselves run under
// the emulator (the tests' launcher passes its command in STATION_EMULATOR), and so must every
// program of the build that a test starts as a child: the kernel cannot run it directly. Host
// tools (socat, busctl, dbus-daemon) are started as they are.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace station_test {

// The emulator's command and its options; empty in a native build.
inline std::vector<std::string> Emulator() {
    std::vector<std::string> words;
    const char* value = std::getenv("STATION_EMULATOR");
    if (value == nullptr) return words;
    std::istringstream in(value);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The ELF machine of a program file; 0 when it is none (a script, missing).
inline unsigned ElfMachine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char head[20] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof head) || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' ||
        head[3] != 'F') {
        return 0;
    }
    return head[5] == 2 ? (head[18] << 8) | head[19] : head[18] | (head[19] << 8);
}

// True when `program` is built for the machine the tests run on under emulation.
inline bool NeedsEmulator(const std::string& program) {
    if (Emulator().empty()) return false;
    const unsigned machine = ElfMachine(program);
    return machine != 0 && machine == ElfMachine("/proc/self/exe");
}

// `argv` as it must be started: the emulator goes in front of its program, or in front of the
// program that a wrapper (unshare, ip netns exec, setpriv) starts, when that program needs it.
inline std::vector<std::string> Emulated(const std::vector<std::string>& argv) {
    const std::vector<std::string> emulator = Emulator();
    if (emulator.empty()) return argv;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (argv[i].find('/') == std::string::npos || !NeedsEmulator(argv[i])) continue;
        std::vector<std::string> out(argv.begin(), argv.begin() + static_cast<long>(i));
        out.insert(out.end(), emulator.begin(), emulator.end());
        out.insert(out.end(), argv.begin() + static_cast<long>(i), argv.end());
        return out;
    }
    return argv;
}

// For a shell command line: the emulator's words and a space when `program` needs it, else "".
inline std::string EmulatorPrefix(const std::string& program) {
    if (!NeedsEmulator(program)) return "";
    std::string prefix;
    for (const std::string& word : Emulator()) prefix += word + " ";
    return prefix;
}

}  // namespace station_test
