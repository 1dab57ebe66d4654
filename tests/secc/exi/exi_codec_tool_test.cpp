// The exi-codec program answers each "SCHEMA HEX" line with the re-encoded hex
// or "error CODE", one line per input line, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "../../common/emulator.h"
#include "exi_errors.hpp"
#include "vector_file.hpp"

namespace {

TEST(ExiCodecTool, AnswersEveryLineInOrder) {
    const char* bin = std::getenv("STATION_BIN_DIR");
    const std::string tool = std::string(bin != nullptr ? bin : STATION_TEST_BIN_DIR) + "/exi-codec";
    if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " not built";
    const std::string apphand = exitest::load_vectors("vectors/apphand.jsonl").at(0).get("hex");
    const std::string din = exitest::load_vectors("vectors/din.jsonl").at(0).get("hex");
    const std::string frag = exitest::load_vectors("vectors/iso1-fragment.jsonl").at(1).get("hex");
    char input[] = "/tmp/exi-codec-in-XXXXXX";
    int fd = ::mkstemp(input);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream in(input);
        in << "apphand " << apphand << "\n"
           << "din " << din.substr(0, 10) << "\n"  // truncated
           << "din " << din << "\n"
           << "iso1-fragment " << frag << "\n"
           << "din 8x\n"        // not hex
           << "dni " << din << "\n";  // unknown schema
    }
    FILE* p = ::popen((station_test::EmulatorPrefix(tool) + tool + " < " + input).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    ::unlink(input);
    const std::string bad = "error " + std::to_string(EXI_ERROR_INVALID_ARGUMENT) + "\n";
    EXPECT_EQ(out, apphand + "\n" + "error " + std::to_string(EXI_ERROR_END_OF_STREAM) + "\n" + din + "\n" + frag +
                       "\n" + bad + bad);
}

}  // namespace
