// The user configuration: loading with its refusals and the repair from the default copy, the
// save (order of keys, owner-only file, atomic replacement) and saves killed half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "pellmar_test_util.h"
#include "userCnf.h"

namespace {

using common_test::ReadFile;
using common_test::WriteFile;

// The station root of this test process (the root is read once per process).
pellmar_test::StationTree* g_tree = nullptr;

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_tree = new pellmar_test::StationTree();
    setenv("STATION_ROOT", g_tree->Root().c_str(), 1);
  }
  void TearDown() override { delete g_tree; }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

std::string Sample() { return pellmar_test::StationTree::SampleText(); }

// The sample with one replacement of `from` by `to` (which must occur).
std::string Edit(const std::string& from, const std::string& to) {
  std::string text = Sample();
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const char* const kGun = R"({"No": %d, "evseNum": 1, "connNum": %d, "Type": 0, "MaxPower": 7360,
  "MaxVol": 26400, "MinVol": 18700, "MaxCur": 3200, "MaxTemp": 85, "InsulationEn": 0,
  "meterEn": 1, "plcEn": 0, "Ocpp_Reserve": 0, "gunDrawTimes": 0})";

std::string Gun(int no) {
  char buf[512];
  snprintf(buf, sizeof(buf), kGun, no, no);
  return buf;
}

std::string PowerOf(const std::string& guns, int count) {
  std::string text = Sample();
  const size_t start = text.find("\"Power\":");
  const size_t end = text.find("\"PowerCount\"");
  text.replace(start, end - start, "\"Power\": [" + guns + "],\n\t");
  const std::string from = "\"PowerCount\":\t1";
  text.replace(text.find(from), from.size(), "\"PowerCount\":\t" + std::to_string(count));
  return text;
}

void ExpectSame(const USER_CNF_STRUCT& a, const USER_CNF_STRUCT& b) {
  EXPECT_STREQ(a.PileId, b.PileId);
  EXPECT_EQ(a.PileGroupId, b.PileGroupId);
  EXPECT_EQ(a.CardBlock, b.CardBlock);
  EXPECT_EQ(0, memcmp(a.CardKey, b.CardKey, sizeof(a.CardKey)));
  EXPECT_EQ(a.ModuleLayout, b.ModuleLayout);
  EXPECT_EQ(a.FanEnable, b.FanEnable);
  EXPECT_EQ(a.AcRelayEnable, b.AcRelayEnable);
  EXPECT_EQ(a.ScreenEn, b.ScreenEn);
  EXPECT_EQ(a.IdCover, b.IdCover);
  EXPECT_EQ(a.QRCodeReqEnable, b.QRCodeReqEnable);
  EXPECT_EQ(a.PwrCount, b.PwrCount);
  EXPECT_EQ(a.MetType, b.MetType);
  for (uint32_t i = 0; i < a.PwrCount && i < static_cast<uint32_t>(GUN_MAX_NUM); ++i) {
    const PWR_CNF_STRUCT& x = a.pwr[i];
    const PWR_CNF_STRUCT& y = b.pwr[i];
    EXPECT_EQ(x.no, y.no);
    EXPECT_EQ(x.evseNum, y.evseNum);
    EXPECT_EQ(x.connNum, y.connNum);
    EXPECT_EQ(x.type, y.type);
    EXPECT_EQ(x.pwrMax, y.pwrMax);
    EXPECT_EQ(x.volMax, y.volMax);
    EXPECT_EQ(x.volMin, y.volMin);
    EXPECT_EQ(x.curMax, y.curMax);
    EXPECT_EQ(x.tempMax, y.tempMax);
    EXPECT_EQ(x.insulationEn, y.insulationEn);
    EXPECT_EQ(x.meterEn, y.meterEn);
    EXPECT_EQ(x.plcEn, y.plcEn);
    EXPECT_EQ(x.ocpp_reserve, y.ocpp_reserve);
    EXPECT_EQ(x.gunDrawTimes, y.gunDrawTimes);
  }
}

class PellmarUserCnfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tree->Prepare();
    unlink((g_tree->UserFile() + ".tmp").c_str());
    rmdir((g_tree->UserFile() + ".tmp").c_str());
  }
};

struct LoadCase {
  const char* what;
  std::string text;   // the user file; "<none>" for no file
  bool repaired;      // the default copy replaced it
  void (*check)(const USER_CNF_STRUCT&);
};

TEST_F(PellmarUserCnfTest, LoadsOrRepairsFromTheDefaultCopy) {
  const std::string longId(60, 'Z');
  std::string tooLong = Sample();
  tooLong.insert(tooLong.size() - 2, std::string(MAX_BUFFER_LEN, ' '));
  const LoadCase cases[] = {
      {"the sample", Sample(), false,
       [](const USER_CNF_STRUCT& c) {
         EXPECT_STREQ(c.PileId, "PILE000000000001");
         EXPECT_EQ(c.PwrCount, 1u);
         EXPECT_EQ(c.pwr[0].curMax, 3200u);
         EXPECT_EQ(c.CardKey[5], 0xFF);
       }},
      {"without MeterType: type 0", Edit(",\n\t\"MeterType\":\t0", ""), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(c.MetType, 0); }},
      {"MeterType 2", Edit("\"MeterType\":\t0", "\"MeterType\":\t2"), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(c.MetType, 2); }},
      {"without CardKey", Edit("\"CardKey\"", "\"NoCardKey\""), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(c.CardKey[0], 0); }},
      {"two guns leave 3..12 zero", PowerOf(Gun(1) + "," + Gun(2), 2), false,
       [](const USER_CNF_STRUCT& c) {
         EXPECT_EQ(c.PwrCount, 2u);
         EXPECT_EQ(c.pwr[1].no, 2u);
         EXPECT_EQ(c.pwr[1].connNum, 2u);
         for (int i = 2; i < GUN_MAX_NUM; ++i) EXPECT_EQ(c.pwr[i].no, 0u) << i;
       }},
      {"a CardKey of eight elements: six taken",
       Edit("\"CardKey\":\t[{", "\"CardKey\":\t[{\"CodeA\": 1}, {\"CodeA\": 2}, {\"CodeA\": 3}, {\"CodeA\": 4}, "
                                "{\"CodeA\": 5}, {\"CodeA\": 6}, {\"CodeA\": 7}, {"),
       false,
       [](const USER_CNF_STRUCT& c) {
         EXPECT_EQ(c.CardKey[0], 1);
         EXPECT_EQ(c.CardKey[5], 6);
       }},
      {"a PileId of 60 characters: 40 kept", Edit("PILE000000000001", longId), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(std::string(c.PileId), std::string(40, 'Z')); }},
      {"without PowerCount", Edit("\"PowerCount\"", "\"Count\""), true, nullptr},
      {"PileId a number", Edit("\"PILE000000000001\"", "17"), true, nullptr},
      {"a Power element without MaxCur", Edit("\"MaxCur\"", "\"Cur\""), true, nullptr},
      {"a gun numbered 13", PowerOf(Gun(13), 1), true, nullptr},
      {"a gun numbered 0", PowerOf(Gun(0), 1), true, nullptr},
      {"PowerCount 13", PowerOf(Gun(1), 13), true, nullptr},
      {"MeterType a string", Edit("\"MeterType\":\t0", "\"MeterType\":\t\"x\""), true, nullptr},
      // Numbers are whole and fit their field (width and sign) or the range the field has.
      {"CardBlock 255", Edit("\"CardBlock\":\t0", "\"CardBlock\":\t255"), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(c.CardBlock, 255); }},
      {"PileGroupId 4294967295", Edit("\"PileGroupId\":\t0", "\"PileGroupId\":\t4294967295"), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(c.PileGroupId, 4294967295u); }},
      {"MeterType 3", Edit("\"MeterType\":\t0", "\"MeterType\":\t3"), false,
       [](const USER_CNF_STRUCT& c) { EXPECT_EQ(c.MetType, 3); }},
      {"CardBlock 300 (u8)", Edit("\"CardBlock\":\t0", "\"CardBlock\":\t300"), true, nullptr},
      {"CardBlock -1 (u8)", Edit("\"CardBlock\":\t0", "\"CardBlock\":\t-1"), true, nullptr},
      {"a CardKey byte 256", Edit("\"CodeA\":\t255", "\"CodeA\":\t256"), true, nullptr},
      {"PileGroupId -1 (u32)", Edit("\"PileGroupId\":\t0", "\"PileGroupId\":\t-1"), true, nullptr},
      {"PileGroupId 4294967296 (u32)", Edit("\"PileGroupId\":\t0", "\"PileGroupId\":\t4294967296"), true, nullptr},
      {"FanEnable 1.5 (whole)", Edit("\"FanEnable\":\t1", "\"FanEnable\":\t1.5"), true, nullptr},
      {"IdCover 1e10 (u32)", Edit("\"IdCover\":\t1", "\"IdCover\":\t1e10"), true, nullptr},
      {"MeterType 257 (u8)", Edit("\"MeterType\":\t0", "\"MeterType\":\t257"), true, nullptr},
      {"MeterType 4 (no such meter)", Edit("\"MeterType\":\t0", "\"MeterType\":\t4"), true, nullptr},
      {"a gun's MaxCur -5 (u32)", Edit("\"MaxCur\":\t3200", "\"MaxCur\":\t-5"), true, nullptr},
      {"a gun's plcEn 256 (u8)", Edit("\"plcEn\":\t0", "\"plcEn\":\t256"), true, nullptr},
      {"a gun numbered 1.5", Edit("\"No\":\t1", "\"No\":\t1.5"), true, nullptr},
      {"PowerCount -1", PowerOf(Gun(1), -1), true, nullptr},
      {"not JSON", "{\"PileId\": ", true, nullptr},
      {"longer than the text buffer", tooLong, true, nullptr},
      {"no file", "<none>", true, nullptr},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text == "<none>") {
      unlink(g_tree->UserFile().c_str());
    } else {
      WriteFile(g_tree->UserFile(), c.text);
    }
    ASSERT_EQ(CNF_Init(), 0);
    EXPECT_EQ(CNF_IsLoaded(), 1);
    if (c.repaired) {
      EXPECT_EQ(ReadFile(g_tree->UserFile()), Sample());
      EXPECT_STREQ(GetUserCnfStruct()->PileId, "PILE000000000001");
    } else {
      EXPECT_EQ(ReadFile(g_tree->UserFile()), c.text);
    }
    if (c.check != nullptr) c.check(*GetUserCnfStruct());
  }
}

TEST_F(PellmarUserCnfTest, BrokenDefaultCopyFailsStartUp) {
  WriteFile(g_tree->UserFile(), "[]");
  WriteFile(g_tree->DefaultFile(), Edit("\"PowerCount\"", "\"Count\""));
  EXPECT_EQ(CNF_Init(), -1);
  EXPECT_EQ(CNF_IsLoaded(), 0);
}

TEST_F(PellmarUserCnfTest, PrepareDirMakesTheDirectoryWithTheDefault) {
  unlink(g_tree->UserFile().c_str());
  ASSERT_EQ(rmdir((g_tree->Root() + "/ubi/conf/pellmar").c_str()), 0);
  rmdir((g_tree->Root() + "/ubi/conf").c_str());
  EXPECT_EQ(CNF_PrepareDir(), 0);
  EXPECT_EQ(ReadFile(g_tree->UserFile()), Sample());
  struct stat st {};
  ASSERT_EQ(stat(g_tree->UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PellmarUserCnfTest, SaveWritesTheKeysInOrderOwnerOnly) {
  chmod(g_tree->UserFile().c_str(), 0644);
  ASSERT_EQ(CNF_Init(), 0);
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  strcpy(cnf->PileId, "SAVED-1");
  cnf->CardKey[2] = 0x5A;
  cnf->PwrCount = 2;
  cnf->pwr[1] = cnf->pwr[0];
  cnf->pwr[1].no = 2;
  cnf->pwr[1].connNum = 2;
  cnf->MetType = 3;
  ASSERT_EQ(CNF_SetUserCnf(cnf), 0);
  const USER_CNF_STRUCT saved = *cnf;
  CNF_Unlock();

  const std::string text = ReadFile(g_tree->UserFile());
  const char* const order[] = {"\"PileId\"", "\"PileGroupId\"", "\"CardBlock\"", "\"CardKey\"", "\"CodeA\"",
                               "\"ModuleLayout\"", "\"FanEnable\"", "\"AcRelayEnable\"", "\"QRCodeReqEnable\"",
                               "\"ScreenEn\"", "\"IdCover\"", "\"Power\"", "\"No\"", "\"evseNum\"", "\"connNum\"",
                               "\"Type\"", "\"MaxPower\"", "\"MaxVol\"", "\"MinVol\"", "\"MaxCur\"", "\"MaxTemp\"",
                               "\"InsulationEn\"", "\"meterEn\"", "\"plcEn\"", "\"Ocpp_Reserve\"",
                               "\"gunDrawTimes\"", "\"PowerCount\"", "\"MeterType\""};
  size_t at = 0;
  for (const char* key : order) {
    const size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in\n" << text;
    at = next;
  }
  USER_CNF_STRUCT back{};
  ASSERT_EQ(CNF_ParseText(text.c_str(), &back), 0);
  ExpectSame(back, saved);
  struct stat st {};
  ASSERT_EQ(stat(g_tree->UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // also after a load of a world-readable file
  EXPECT_NE(access((g_tree->UserFile() + ".tmp").c_str(), F_OK), 0);
}

TEST_F(PellmarUserCnfTest, FailedSaveReturnsMinusOneAndKeepsTheFile) {
  ASSERT_EQ(CNF_Init(), 0);
  ASSERT_EQ(mkdir((g_tree->UserFile() + ".tmp").c_str(), 0700), 0);  // the temporary file cannot be made
  EXPECT_EQ(CNF_SetUserCnf(GetUserCnfStruct()), -1);
  EXPECT_EQ(ReadFile(g_tree->UserFile()), Sample());
  EXPECT_EQ(CNF_SetUserCnf(nullptr), -1);
}

// A save killed at any moment leaves the old or the new configuration, whole.
TEST_F(PellmarUserCnfTest, KilledSavesAlwaysLeaveAParseableFile) {
  ASSERT_EQ(CNF_Init(), 0);
  std::mt19937 random(12345);
  constexpr int kKills = 1000;
  for (int i = 0; i < kKills; ++i) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      USER_CNF_STRUCT* cnf = GetUserCnfStruct();
      for (unsigned n = 0;; ++n) {
        snprintf(cnf->PileId, sizeof(cnf->PileId), "%s", (n & 1) ? "ODD-ODD-ODD" : "EVEN");
        cnf->PwrCount = (n & 1) ? 1 : 12;
        for (int g = 0; g < GUN_MAX_NUM; ++g) cnf->pwr[g].no = static_cast<uint32_t>(g + 1);
        if (CNF_SetUserCnf(cnf) != 0) _exit(3);
        if (n == 0 && write(ready[1], "r", 1) != 1) _exit(4);
      }
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "iteration " << i;  // one save done: now in the loop
    close(ready[0]);
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "iteration " << i << " status " << status;

    USER_CNF_STRUCT back{};
    const std::string text = ReadFile(g_tree->UserFile());
    ASSERT_EQ(CNF_ParseText(text.c_str(), &back), 0) << "iteration " << i << ":\n" << text;
    const std::string id = back.PileId;
    ASSERT_TRUE(id == "EVEN" || id == "ODD-ODD-ODD") << id;
    ASSERT_EQ(back.PwrCount, id == "EVEN" ? 12u : 1u);
  }
}

}  // namespace
