// The real program at the edges a user meets: its command line, a hand-edited userCnf.json with
// one bad value, and SIGTERM. Each row runs Pellmar below its own station root on a private
// dbus-daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pellmar_test_util.h"
#include "userCnf.h"
#include "zq_test_util.h"

namespace {

std::string Program() { return std::string(std::getenv("STATION_BIN_DIR")) + "/Pellmar"; }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A hand-edited userCnf.json: the file is kept beside the default copy that replaces it, and the
// log names the file, the key and the value (a key's value masked).
TEST(PellmarEdges, OneBadValueKeepsTheRefusedFileAndNamesIt) {
  const std::string sample = pellmar_test::StationTree::SampleText();
  struct Case {
    const char* what;
    std::string userText;
    const char* line;    // the line naming file, key and value
    const char* absent;  // a text the log must not hold, or null
  } cases[] = {
      {"PowerCount a text", Replace(sample, "\"PowerCount\":\t1", "\"PowerCount\":\t\"one\""),
       "/ubi/conf/pellmar/userCnf.json refused: \"PowerCount\" = \"one\"", nullptr},
      {"PowerCount missing", Replace(sample, "\"PowerCount\":\t1,", ""),
       "/ubi/conf/pellmar/userCnf.json refused: \"PowerCount\" = missing", nullptr},
      {"a gun's MaxCur a text", Replace(sample, "\"MaxCur\":", "\"MaxCur\": \"lots\", \"x\":"),
       "refused: \"Power\" element \"MaxCur\" = \"lots\"", nullptr},
      {"a card key byte a text, masked", Replace(sample, "\"CodeA\":\t255", "\"CodeA\":\t\"k3y\""),
       "refused: \"CardKey\" element \"CodeA\" = ***", "k3y"},
      {"no JSON", "{\"PileId\": ", "/ubi/conf/pellmar/userCnf.json refused: no valid JSON", nullptr},
      // A number that does not fit its field, by kind: u8, u32 (sign), a range, a fraction, a
      // gun's u8, the card key (masked).
      {"CardBlock 300", Replace(sample, "\"CardBlock\":\t0", "\"CardBlock\":\t300"),
       "refused: \"CardBlock\" = 300 (out of 0..255)", nullptr},
      {"PileGroupId -1", Replace(sample, "\"PileGroupId\":\t0", "\"PileGroupId\":\t-1"),
       "refused: \"PileGroupId\" = -1 (out of 0..4294967295)", nullptr},
      {"MeterType 257", Replace(sample, "\"MeterType\":\t0", "\"MeterType\":\t257"),
       "refused: \"MeterType\" = 257 (out of 0..3)", nullptr},
      {"FanEnable 1.5", Replace(sample, "\"FanEnable\":\t1", "\"FanEnable\":\t1.5"),
       "refused: \"FanEnable\" = 1.5 (not a whole number)", nullptr},
      {"a gun's meterEn 256", Replace(sample, "\"meterEn\":\t1", "\"meterEn\":\t256"),
       "refused: \"Power\" element \"meterEn\" = 256 (out of 0..255)", nullptr},
      {"a card key byte 1000, masked", Replace(sample, "\"CodeA\":\t255", "\"CodeA\":\t1000"),
       "refused: \"CardKey\" element \"CodeA\" = *** (out of 0..255)", "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.userText, sample);
    zq_test::PrivateBus bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    pellmar_test::StationTree tree;
    tree.Prepare();
    common_test::WriteFile(tree.Root() + "/dev/ttymxc4", "");
    common_test::WriteFile(tree.UserFile() + ".bad", "an older refused file");
    common_test::WriteFile(tree.UserFile(), c.userText);
    setenv("STATION_ROOT", tree.Root().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    zq_test::Process pellmar;
    ASSERT_TRUE(pellmar.Start({Program()}));
    ASSERT_TRUE(pellmar.WaitOutput("TEST version, info:[Quilon_Pellmar_0_7]")) << pellmar.Output();
    EXPECT_NE(pellmar.Output().find(c.line), std::string::npos) << pellmar.Output();
    EXPECT_NE(pellmar.Output().find("CNF_Load Error, try to fix"), std::string::npos);
    // Log lines name the source file by its own name, not by the build tree's path.
    EXPECT_NE(pellmar.Output().find(" [userCnf.cpp:"), std::string::npos) << pellmar.Output();
    EXPECT_EQ(pellmar.Output().find("/conf/userCnf.cpp:"), std::string::npos) << pellmar.Output();
    if (c.absent != nullptr) {
      EXPECT_EQ(pellmar.Output().find(c.absent), std::string::npos);
    }
    // One generation: the refused file replaces the older one.
    EXPECT_EQ(common_test::ReadFile(tree.UserFile() + ".bad"), c.userText);
    EXPECT_EQ(common_test::ReadFile(tree.UserFile()), sample);
  }
}

// The command line and SIGTERM: exit status, what is printed, and what is left in the station
// root. Help and a refused option touch nothing: no log file, no configuration directory. The one
// argument is the log file; what follows it is passed over.
TEST(PellmarEdges, CommandLineAndSigtermEndAsTheTableSays) {
  enum Stage { kStarted, kWaitingForPort, kNotStarted };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool withPort;  // dev/ttymxc4 exists
    Stage sigterm;  // when SIGTERM is sent (kNotStarted: never)
    int status;
    const char* line;
    const char* log = nullptr;  // the log file the lines go to, in the station root; none: stdout
  } cases[] = {
      {"-h", {"-h"}, true, kNotStarted, 0, "usage: Pellmar [log file]"},
      {"--help after a log path", {"pellmar.log", "--help"}, true, kNotStarted, 0, "usage: Pellmar [log file]"},
      {"an option is no log path", {"-x"}, true, kNotStarted, 255, "Pellmar: unknown option '-x'"},
      {"SIGTERM while running", {}, true, kStarted, 0, "SIGTERM: orderly stop"},
      {"SIGTERM while waiting for the board port", {}, false, kWaitingForPort, 0, "SIGTERM: orderly stop"},
      {"arguments after the log file passed over", {"pellmar.log", "-q", "b.log"}, true, kStarted, 0,
       "SIGTERM: orderly stop", "pellmar.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zq_test::PrivateBus bus;
    ASSERT_TRUE(bus.Start()) << bus.Error();
    pellmar_test::StationTree tree;
    tree.Prepare(false);
    if (c.withPort) common_test::WriteFile(tree.Root() + "/dev/ttymxc4", "");
    setenv("STATION_ROOT", tree.Root().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    // The program runs in the station root, so that a log file it makes would show there.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", tree.Root(), Program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    zq_test::Process pellmar;
    ASSERT_TRUE(pellmar.Start(argv));
    const auto output = [&] {
      pellmar.Pump();
      return c.log != nullptr ? common_test::ReadFile(tree.Root() + "/" + c.log) : pellmar.Output();
    };
    const auto seen = [&](const char* text) {
      return zq_test::WaitFor([&] { return output().find(text) != std::string::npos; });
    };
    if (c.sigterm == kStarted) {
      ASSERT_TRUE(seen("TEST version, info:[Quilon_Pellmar_0_7]")) << output();
    } else if (c.sigterm == kWaitingForPort) {
      ASSERT_TRUE(seen("!!!IPCC between M4 and A7 does not exist!!!")) << output();
    }
    if (c.sigterm != kNotStarted) kill(pellmar.Pid(), SIGTERM);
    EXPECT_EQ(pellmar.Wait(), c.status) << output();
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
    for (const char* name : {"-q", "b.log"}) EXPECT_FALSE(Exists(tree.Root() + "/" + name)) << name;
    if (c.sigterm == kNotStarted) {
      for (const char* name : {"-h", "--help", "-x", "pellmar.log", "ubi/conf"}) {
        EXPECT_FALSE(Exists(tree.Root() + "/" + name)) << name;
      }
      EXPECT_EQ(pellmar.Output().find("Hello World!"), std::string::npos);
    } else {
      // The orderly stop saved the configuration it loaded.
      USER_CNF_STRUCT cnf{};
      EXPECT_EQ(CNF_ParseText(common_test::ReadFile(tree.UserFile()).c_str(), &cnf), 0);
      EXPECT_EQ(pellmar.Output().find("SIGTERM: orderly stop"), pellmar.Output().rfind("SIGTERM: orderly stop"));
    }
  }
}

}  // namespace
