// One station root per test process: the path root is read once per process, so the network
// tests make a temporary root before any test runs, and each test clears what it needs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../common/test_util.h"

namespace nw_test {

inline common_test::TempDir*& RootDir() {
    static common_test::TempDir* dir = nullptr;
    return dir;
}
inline std::string Root() { return RootDir()->Path(); }

class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        RootDir() = new common_test::TempDir();
        setenv("STATION_ROOT", RootDir()->Path().c_str(), 1);
    }
    void TearDown() override {
        delete RootDir();
        RootDir() = nullptr;
    }
};

inline int MkdirP(const std::string& path) { return system(("mkdir -p '" + path + "'").c_str()); }

// A restart script below the root that appends its arguments to restart.log (and exits with the
// status in exit_code, when that file exists).
inline void InstallRestartStub(const std::string& root, const std::string& body = "") {
    MkdirP(root + "/ubi/local/apps/network");
    const std::string path = root + "/ubi/local/apps/network/S40network";
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << body
        << "echo \"$@\" >> '" << root << "/restart.log'\n"
        << "[ -f '" << root << "/exit_code' ] && exit $(cat '" << root << "/exit_code')\n"
        << "exit 0\n";
    out.close();
    chmod(path.c_str(), 0755);
}

inline std::string Slurp(const std::string& path) { return common_test::ReadFile(path); }

inline int FileMode(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

}  // namespace nw_test
