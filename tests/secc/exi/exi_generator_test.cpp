// The committed generated codec is what tools/exigen/ writes from the schemas:
// rerun it into a temporary folder and compare every file.
#include "../../common/test_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers must check for that
// themselves. Binary mode keeps the comparison byte for byte.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Generator, RerunOnTheSchemasGivesTheCommittedCode) {
#ifndef EXI_PYTHON
    GTEST_SKIP() << "python3 not found at configure time";
#else
    // The environment variable wins over the path compiled in, so a built test can run against a
    // source tree elsewhere.
    const char* src = std::getenv("STATION_SOURCE_DIR");
    const std::string root = src != nullptr ? src : STATION_TEST_SOURCE_DIR;
    const std::string schemas = root + "/../shared/schemas";
    if (!exists(schemas + "/V2G_CI_AppProtocol.xsd")) GTEST_SKIP() << "schemas not present at " << schemas;
    // mkdtemp writes the final name over the X's, so this must be a writable array, and the path
    // may be copied only after the call.
    char tmpl[] = "/tmp/exigen-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string out = tmpl;
    const std::string cmd = std::string(EXI_PYTHON) + " '" + root + "/tools/exigen/exigen.py' '" + schemas + "' '" +
                            out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const char* name : {"appHand", "din", "iso1", "xmldsig"}) {
        for (const char* ext : {".hpp", ".cpp"}) {
            const std::string file = std::string(name) + ext;
            const std::string fresh = read_file(out + "/" + file);
            // Without this check, a file missing on both sides would read as two empty strings and
            // pass as equal.
            EXPECT_FALSE(fresh.empty()) << file;
            EXPECT_TRUE(fresh == read_file(root + "/src/secc/exi/generated/" + file)) << file << " differs";
            ::unlink((out + "/" + file).c_str());
        }
    }
    ::rmdir(out.c_str());
#endif
}

}  // namespace
