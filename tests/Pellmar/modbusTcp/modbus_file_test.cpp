// modbus.json: what is refused, what a rewrite keeps, names planted beside the file, rewrites that
// cannot write, and a file that stays whole when the program saving it is killed at any moment.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modbus.h"
#include "pellmar_test_util.h"
#include "planted_names.h"
#include "test_util.h"
#include "zq_test_util.h"

namespace {

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  MODBUS_FILE_PARA want;
};

TEST(ModbusFile, RefusesWhatIsMissingOrOutOfRange) {
  const ParseCase cases[] = {
      {"valid", R"({"port": 502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", true, {502, 1, 10, 6, 0}},
      {"other keys kept aside", R"({"x": "y", "port": 1, "enable": 2, "yld_safeCurrent": 0, "hwb_safeCurrent": 32})", true,
       {1, 2, 0, 32, 0}},
      {"highest port", R"({"port": 65535, "enable": 0, "yld_safeCurrent": 1, "hwb_safeCurrent": 1})", true, {65535, 0, 1, 1, 0}},
      {"listen address", R"({"port": 502, "enable": 1, "yld_safeCurrent": 1, "hwb_safeCurrent": 1, "listen_address": "127.0.0.1"})",
       true, {502, 1, 1, 1, 0x0100007F}},
      {"no hwb_safeCurrent", R"({"port": 502, "enable": 1, "yld_safeCurrent": 10})", false, {}},
      {"key in other case", R"({"Port": 502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", false, {}},
      {"port as text", R"({"port": "502", "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", false, {}},
      {"port 0", R"({"port": 0, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", false, {}},
      {"port 65536", R"({"port": 65536, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", false, {}},
      {"negative safe current", R"({"port": 502, "enable": 1, "yld_safeCurrent": -1, "hwb_safeCurrent": 6})", false, {}},
      {"huge safe current", R"({"port": 502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 1e12})", false, {}},
      {"unknown mode", R"({"port": 502, "enable": 3, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", false, {}},
      {"mode 1.5", R"({"port": 502, "enable": 1.5, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})", false, {}},
      {"bad address", R"({"port": 502, "enable": 1, "yld_safeCurrent": 1, "hwb_safeCurrent": 1, "listen_address": "example"})",
       false, {}},
      {"not an object", "[502, 1, 10, 6]", false, {}},
      {"cut off", R"({"port": 502, "enable": 1, "yld_safeCur)", false, {}},
      {"empty", "", false, {}},
  };
  for (const ParseCase& c : cases) {
    MODBUS_FILE_PARA got{7, 7, 7, 7, 7};
    std::string why;
    EXPECT_EQ(ModbusParaParse(c.text, &got, &why) == 0, c.ok) << c.name << ": " << why;
    if (c.ok) {
      EXPECT_EQ(got.port, c.want.port) << c.name;
      EXPECT_EQ(got.enable, c.want.enable) << c.name;
      EXPECT_EQ(got.yld_safeCurrent, c.want.yld_safeCurrent) << c.name;
      EXPECT_EQ(got.hwb_safeCurrent, c.want.hwb_safeCurrent) << c.name;
      EXPECT_EQ(got.address, c.want.address) << c.name;
    } else {
      EXPECT_EQ(got.port, 7u) << c.name << ": a refused file changes nothing";
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

class ModbusFileOnDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In memory when the machine has it: a process killed inside fsync() dies only once the
    // disk has answered, which would make the 1000 kills take minutes.
    const char* tmp = std::getenv("TMPDIR");
    const std::string saved = tmp != nullptr ? tmp : "";
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    static common_test::TempDir root;
    if (tmp != nullptr) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
    s_root = root.Path();
    setenv("STATION_ROOT", s_root.c_str(), 1);
    pellmar_test::MakeDirs(s_root + "/ubi/conf/modbus");
  }
  static std::string Folder() { return s_root + "/ubi/conf/modbus"; }
  static std::string File() { return Folder() + "/modbus.json"; }
  static std::string s_root;
};
std::string ModbusFileOnDisk::s_root;

TEST_F(ModbusFileOnDisk, ReadAndRewrite) {
  EXPECT_EQ(HWB_SetModbusFile(5, 2, 0), -1) << "no file to rewrite";
  EXPECT_EQ(ModbusParaFileRead(), -1);
  common_test::WriteFile(File(), R"({"port": 1502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6, "note": "kept"})");
  ASSERT_EQ(ModbusParaFileRead(), 0);
  EXPECT_EQ(MbTcpPriv().port, 1502u);
  EXPECT_EQ(MbTcpPriv().enable, YLD_MODE);

  // A refused file leaves the settings as they were.
  common_test::WriteFile(File(), R"({"port": 1502, "enable": 1, "yld_safeCurrent": 10})");
  EXPECT_EQ(ModbusParaFileRead(), -1);
  EXPECT_EQ(MbTcpPriv().yld_safeCurrent, 10u);
  common_test::WriteFile(File(), R"({"port": 1502, "enable": 1,)");
  EXPECT_EQ(HWB_SetModbusFile(5, 2, 0), -1) << "a file that is not JSON is not rewritten";
  EXPECT_EQ(common_test::ReadFile(File()), R"({"port": 1502, "enable": 1,)");

  common_test::WriteFile(File(), R"({"port": 1502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6, "note": "kept"})");
  struct {
    unsigned safe;
    int enable, select;
    const char* want;
  } rewrites[] = {
      {15, 9, HWB_SAFE_CURRENT_MODE, R"({"port":1502,"enable":1,"yld_safeCurrent":10,"hwb_safeCurrent":15,"note":"kept"})"},
      {99, 2, HWB_ENABLE_MODE, R"({"port":1502,"enable":2,"yld_safeCurrent":10,"hwb_safeCurrent":15,"note":"kept"})"},
      {7, 1, 0, R"({"port":1502,"enable":1,"yld_safeCurrent":10,"hwb_safeCurrent":7,"note":"kept"})"},
  };
  for (const auto& r : rewrites) {
    ASSERT_EQ(HWB_SetModbusFile(r.safe, r.enable, r.select), 0);
    std::string text = common_test::ReadFile(File());
    EXPECT_NE(text.find("\n\t\"port\":"), std::string::npos) << "one member a line: " << text;
    std::string flat;
    for (char ch : text) {
      if (ch != '\n' && ch != '\t' && ch != ' ') flat += ch;
    }
    EXPECT_EQ(flat, r.want);
  }
  EXPECT_EQ(access((File() + ".tmp").c_str(), F_OK), -1);
  EXPECT_EQ(common_test::ListDir(Folder()), std::vector<std::string>{"modbus.json"}) << "no temporary file stays";
}

// Names someone may have planted beside modbus.json, where the temporary file was once made under
// a fixed name or where the fresh names come from: the rewrite opens, cuts or follows none of them
// and leaves modbus.json a regular file of its own, mode 0644.
TEST_F(ModbusFileOnDisk, RewriteNeverOpensANamePlantedInTheFolder) {
  using pellmar_test::Plant;
  const char* const base = R"({"port": 1502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6, "note": "kept"})";
  common_test::WriteFile(File(), base);
  ASSERT_EQ(HWB_SetModbusFile(7, 2, 0), 0);
  const std::string want = common_test::ReadFile(File());
  const struct {
    const char* name;
    Plant kind;
  } planted[] = {
      {"modbus.json.tmp", Plant::kLinkToVictim},       {"modbus.json.tmp", Plant::kDanglingLink},
      {"modbus.json.tmp", Plant::kRegularFile},        {"modbus.json.tmp", Plant::kFifo},
      {"modbus.json.tmpXXXXXX", Plant::kLinkToVictim}, {"modbus.json.tmpXXXXXX", Plant::kFifo},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(std::string(pellmar_test::PlantName(p.kind)) + " at " + p.name);
    common_test::WriteFile(File(), base);
    pellmar_test::PlantedNames names(Folder());
    names.Add(p.name, p.kind);
    ASSERT_EQ(HWB_SetModbusFile(7, 2, 0), 0);
    names.ExpectUntouched({{"modbus.json", want, 0644}}, {});
  }
}

// A rewrite that cannot write prints why, returns -1 and leaves the old file, with no temporary
// file beside it.
TEST_F(ModbusFileOnDisk, FailedRewriteSaysSoAndKeepsTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the folder is made unwritable by dropping root";
  ASSERT_EQ(chmod(s_root.c_str(), 0755), 0);  // the unprivileged saver passes through
  const char* const base = R"({"port": 1502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6})";
  const struct {
    pellmar_test::SaveFailure failure;
    const char* said;
  } cases[] = {
      {pellmar_test::SaveFailure::kFolderNotWritable, "Open file fail！"},
      {pellmar_test::SaveFailure::kFileTooLarge, "写入文件失败！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pellmar_test::SaveFailureName(c.failure));
    common_test::WriteFile(File(), base);
    const common_test::ChildResult r = pellmar_test::RunFailingSave(c.failure, [] { return HWB_SetModbusFile(9, 2, 0); });
    EXPECT_EQ(r.exitCode, 255) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(common_test::ReadFile(File()), base);
    EXPECT_EQ(common_test::ListDir(Folder()), std::vector<std::string>{"modbus.json"});
  }
}

// The helper program kills a saver of the file at random moments while it saves, 1000 times, and
// reads the file after every kill: always the old or a new settings file, whole. Some kills must
// have come between finished saves and some in the middle of one, or the run showed nothing.
TEST_F(ModbusFileOnDisk, StaysWholeWhenTheSaverIsKilled) {
  common_test::WriteFile(File(), R"({"port": 1502, "enable": 1, "yld_safeCurrent": 10, "hwb_safeCurrent": 6, "note": 1})");
  const std::string helper = zq_test::SelfDir() + "/modbus_save_loop";
  ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper;
  zq_test::Process run;
  ASSERT_TRUE(run.Start({helper, "1000"}));
  EXPECT_EQ(run.Wait(240000), 0) << run.Output();
  int kills = 0, changed = 0, inside = 0;
  ASSERT_EQ(sscanf(run.Output().c_str(), "kills %d changed %d inside %d", &kills, &changed, &inside), 3) << run.Output();
  EXPECT_EQ(kills, 1000);
  EXPECT_GT(changed, 0) << "kills landed after finished saves";
  EXPECT_GT(inside, 0) << "kills landed inside saves";
  MODBUS_FILE_PARA para{};
  std::string why;
  EXPECT_EQ(ModbusParaParse(common_test::ReadFile(File()).c_str(), &para, &why), 0) << why;
  EXPECT_NE(common_test::ReadFile(File()).find("\"note\""), std::string::npos) << "other keys stay";
}

}  // namespace
