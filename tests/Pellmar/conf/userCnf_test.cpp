// The user configuration: loading with its refusals and the repair from the default copy, the
// save (order of keys, owner-only file, atomic replacement, names planted beside the file, saves
// that cannot write) and saves killed half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mono_clock.h"
#include "pellmar_test_util.h"
#include "planted_names.h"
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

// The two ways the configuration is saved: the record (CNF_SetUserCnf), and the start-up repair of
// a refused file, which keeps it as userCnf.json.bad and copies the default over it.
struct SavePath {
  const char* name;
  int (*save)();
  // The files the save leaves, each owner-only.
  std::vector<pellmar_test::SavedFile> (*saved)();
};

const char kRefused[] = "{\"PileId\": 7}";

int SaveRecord() {
  CNF_Lock();
  USER_CNF_STRUCT* cnf = GetUserCnfStruct();
  strcpy(cnf->PileId, "SAVED-2");
  const int rc = CNF_SetUserCnf(cnf);
  CNF_Unlock();
  return rc;
}

std::vector<pellmar_test::SavedFile> SavedRecord() {
  USER_CNF_STRUCT cnf{};
  EXPECT_EQ(CNF_ParseText(Sample().c_str(), &cnf), 0);
  strcpy(cnf.PileId, "SAVED-2");
  char text[MAX_BUFFER_LEN];
  EXPECT_GT(CNF_PrintText(&cnf, text, sizeof(text)), 0);
  return {{"userCnf.json", text, 0600}};
}

int RepairAtStart() { return CNF_Init(); }

std::vector<pellmar_test::SavedFile> SavedRepair() {
  return {{"userCnf.json", Sample(), 0600}, {"userCnf.json.bad", kRefused, 0600}};
}

const SavePath kSavePaths[] = {
    {"record saved", SaveRecord, SavedRecord},
    {"refused file repaired", RepairAtStart, SavedRepair},
};

// Each save path starts from the sample loaded, or (the repair) from a refused file.
void PrepareFor(const SavePath& path) {
  unlink((g_tree->UserFile() + ".bad").c_str());
  WriteFile(g_tree->UserFile(), Sample());
  ASSERT_EQ(CNF_Init(), 0);
  if (path.save == RepairAtStart) WriteFile(g_tree->UserFile(), kRefused);
}

// Names someone may have planted in the folder, where the temporary files were once made under
// fixed names (userCnf.json.tmp, userCnf.json.bad.tmp) or where the fresh names come from: no save
// opens, cuts or follows any of them, and each saved file is a regular file of its own.
TEST_F(PellmarUserCnfTest, SavesNeverOpenANamePlantedInTheFolder) {
  using pellmar_test::Plant;
  const struct {
    const char* name;
    Plant kind;
  } planted[] = {
      {"userCnf.json.tmp", Plant::kLinkToVictim},       {"userCnf.json.tmp", Plant::kDanglingLink},
      {"userCnf.json.tmp", Plant::kRegularFile},        {"userCnf.json.tmp", Plant::kFifo},
      {"userCnf.json.bad.tmp", Plant::kLinkToVictim},   {"userCnf.json.bad.tmp", Plant::kDanglingLink},
      {"userCnf.json.bad.tmp", Plant::kRegularFile},    {"userCnf.json.bad.tmp", Plant::kFifo},
      {"userCnf.json.tmpXXXXXX", Plant::kLinkToVictim}, {"userCnf.json.bad.tmpXXXXXX", Plant::kDanglingLink},
      {"userCnf.json.tmpXXXXXX", Plant::kFifo},
  };
  const std::string folder = g_tree->Root() + "/ubi/conf/pellmar";
  for (const SavePath& path : kSavePaths) {
    for (const auto& p : planted) {
      SCOPED_TRACE(std::string(path.name) + ", " + pellmar_test::PlantName(p.kind) + " at " + p.name);
      PrepareFor(path);
      pellmar_test::PlantedNames names(folder);
      names.Add(p.name, p.kind);
      ASSERT_EQ(path.save(), 0);
      names.ExpectUntouched(path.saved(), {});
    }
  }
}

// A save that cannot write says so, returns -1 and leaves the old file as it was, with no
// temporary file beside it.
TEST_F(PellmarUserCnfTest, FailedSaveReturnsMinusOneAndKeepsTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the folder is made unwritable by dropping root";
  ASSERT_EQ(chmod(g_tree->Root().c_str(), 0755), 0);  // the unprivileged saver passes through
  const std::string folder = g_tree->Root() + "/ubi/conf/pellmar";
  for (const SavePath& path : kSavePaths) {
    for (const auto failure : {pellmar_test::SaveFailure::kFolderNotWritable, pellmar_test::SaveFailure::kFileTooLarge}) {
      SCOPED_TRACE(std::string(path.name) + ", " + pellmar_test::SaveFailureName(failure));
      PrepareFor(path);
      const std::string before = ReadFile(g_tree->UserFile());
      const common_test::ChildResult r = pellmar_test::RunFailingSave(failure, path.save);
      EXPECT_EQ(r.exitCode, 255) << r.out;
      EXPECT_NE(r.out.find("save " + g_tree->UserFile()), std::string::npos) << r.out;  // or its .bad copy
      EXPECT_EQ(ReadFile(g_tree->UserFile()), before);
      EXPECT_EQ(common_test::ListDir(folder), std::vector<std::string>{"userCnf.json"});
    }
  }
  EXPECT_EQ(CNF_SetUserCnf(nullptr), -1);
}

// Saves cut short leave their temporary files; the next start removes those and only those:
// nothing that is no regular file, and no other name.
TEST_F(PellmarUserCnfTest, StartRemovesTheTemporaryFilesOfSavesCutShort) {
  using pellmar_test::Plant;
  const std::string folder = g_tree->Root() + "/ubi/conf/pellmar";
  for (const char* stale : {"userCnf.json.tmpa1B2c3", "userCnf.json.bad.tmpZZZZZZ"}) {
    WriteFile(folder + "/" + stale, "{\"cut");
  }
  pellmar_test::PlantedNames kept(folder);
  kept.Add("userCnf.json.tmpLINKED", Plant::kLinkToVictim);
  kept.Add("userCnf.json.tmpFIFO00", Plant::kFifo);
  kept.Add("userCnf.json.tmp", Plant::kRegularFile);
  kept.Add("userCnf.json.tmp1234567", Plant::kRegularFile);
  kept.Add("userCnf.json.tmp12345", Plant::kRegularFile);
  kept.Add("other.json.tmp123456", Plant::kRegularFile);
  ASSERT_EQ(CNF_Init(), 0);
  kept.ExpectUntouched({{"userCnf.json", Sample(), 0600}}, {});
}

// A save killed at any moment leaves the old or the new configuration, whole. Each cycle kills a
// child that saves over and over, at a random moment. A save waits for its fsync, so a cycle takes
// from a few milliseconds to a large part of a second on a loaded machine beside a busy disk, and
// longer under the sanitizers: the cycles end at kKills or once kBudgetMs have passed, but never
// before kFloorKills. A save that truncates the file and writes it in place leaves it empty or
// cut within the first few kills; the floor leaves a wide margin over that even at a second per
// cycle inside the test's limit.
TEST_F(PellmarUserCnfTest, KilledSavesAlwaysLeaveAParseableFile) {
  ASSERT_EQ(CNF_Init(), 0);
  std::mt19937 random(12345);
  constexpr int kKills = 1000;
  constexpr int kFloorKills = 150;
  constexpr int64_t kBudgetMs = 60000;
  const int64_t startMs = station::MonoClock::MonoNowMs();
  int kills = 0;
  for (int i = 0; i < kKills && (i < kFloorKills || station::MonoClock::MonoNowMs() - startMs < kBudgetMs); ++i) {
    ++kills;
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
  RecordProperty("kills", kills);
}

}  // namespace
