// Names planted beside a file that Pellmar saves, and saves that cannot write, for the tests of
// every saved file (userCnf.json and its .bad copy, modbus.json, meter_copy.bak).
//
//   pellmar_test::PlantedNames planted(folder);
//   planted.Add("userCnf.json.tmp", pellmar_test::Plant::kLinkToVictim);
//   ... save ...
//   planted.ExpectUntouched({"userCnf.json"});   // the victim, the planted names, no other names
//
// The victim is a file outside the folder that the planted links point to; a save that follows a
// link cuts it or writes into it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace pellmar_test {

enum class Plant {
  kLinkToVictim,   // a symbolic link to a file of someone else
  kDanglingLink,   // a symbolic link to a name that does not exist (a save through it creates it)
  kRegularFile,    // a file of someone else's content
  kFifo,           // a fifo without a reader (an open for writing blocks)
};

inline const char* PlantName(Plant p) {
  switch (p) {
    case Plant::kLinkToVictim: return "link to a victim";
    case Plant::kDanglingLink: return "dangling link";
    case Plant::kRegularFile: return "regular file";
    case Plant::kFifo: return "fifo";
  }
  return "?";
}

// The mode and content of a saved file.
struct SavedFile {
  std::string name;     // in the folder
  std::string content;
  mode_t mode;
};

class PlantedNames {
 public:
  static constexpr const char* kVictimText = "someone else's file\n";
  static constexpr const char* kPlantedText = "planted\n";

  explicit PlantedNames(std::string folder) : m_folder(std::move(folder)) {
    common_test::WriteFile(Victim(), kVictimText);
    chmod(Victim().c_str(), 0640);
  }
  ~PlantedNames() { Clear(); }

  std::string Victim() const { return m_elsewhere.Path() + "/victim"; }
  std::string Absent() const { return m_elsewhere.Path() + "/absent"; }

  void Add(const std::string& name, Plant kind) {
    const std::string path = m_folder + "/" + name;
    bool made = false;
    switch (kind) {
      case Plant::kLinkToVictim: made = symlink(Victim().c_str(), path.c_str()) == 0; break;
      case Plant::kDanglingLink: made = symlink(Absent().c_str(), path.c_str()) == 0; break;
      case Plant::kRegularFile:
        common_test::WriteFile(path, kPlantedText);
        made = chmod(path.c_str(), 0640) == 0;
        break;
      case Plant::kFifo: made = mkfifo(path.c_str(), 0600) == 0; break;
    }
    EXPECT_TRUE(made) << path;
    m_planted.push_back({name, kind});
  }

  // Removes the planted names (not the saved files).
  void Clear() {
    for (const auto& p : m_planted) unlink((m_folder + "/" + p.first).c_str());
    m_planted.clear();
  }

  // The victim as it was, nothing created beside it, every planted name as planted; each saved file
  // a regular file of its content and mode; and no other name in the folder than those, the
  // planted ones and `others` (names that were there before).
  void ExpectUntouched(const std::vector<SavedFile>& saved, const std::vector<std::string>& others) const {
    struct stat st {};
    ASSERT_EQ(lstat(Victim().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the victim's mode";
    EXPECT_EQ(common_test::ReadFile(Victim()), kVictimText) << "the victim was written";
    EXPECT_EQ(common_test::ListDir(m_elsewhere.Path()), std::vector<std::string>{"victim"})
        << "a file was made through a dangling link";
    std::vector<std::string> want = others;
    for (const auto& p : m_planted) {
      const std::string path = m_folder + "/" + p.first;
      want.push_back(p.first);
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
      switch (p.second) {
        case Plant::kLinkToVictim:
        case Plant::kDanglingLink: {
          ASSERT_TRUE(S_ISLNK(st.st_mode)) << path;
          char target[4096] = {};
          ASSERT_GT(readlink(path.c_str(), target, sizeof(target) - 1), 0);
          EXPECT_EQ(std::string(target), p.second == Plant::kLinkToVictim ? Victim() : Absent());
          break;
        }
        case Plant::kRegularFile:
          ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
          EXPECT_EQ(common_test::ReadFile(path), kPlantedText) << path;
          EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
          break;
        case Plant::kFifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path; break;
      }
    }
    for (const SavedFile& f : saved) {
      const std::string path = m_folder + "/" + f.name;
      want.push_back(f.name);
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is no regular file";
      EXPECT_EQ(st.st_mode & 07777, f.mode) << path;
      EXPECT_EQ(common_test::ReadFile(path), f.content) << path;
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(common_test::ListDir(m_folder), want) << "names left in " << m_folder;
  }

 private:
  std::string m_folder;
  common_test::TempDir m_elsewhere;
  std::vector<std::pair<std::string, Plant>> m_planted;
};

// Ways a save fails, each set up in a child process (RunFailingSave) so that nothing of it reaches
// the test process.
enum class SaveFailure {
  kFolderNotWritable,  // the saving user may not create files in the folder
  kFileTooLarge,       // a file size limit below the content: the write fails half-way
};

inline const char* SaveFailureName(SaveFailure f) {
  return f == SaveFailure::kFolderNotWritable ? "folder not writable" : "file size limit";
}

// Runs save() in a child that cannot write as `failure` says; its standard output (where Pellmar's
// log lines go) and the exit status (save()'s result, 100 when the failure could not be set up).
// The folder not writable is made by a user other than root (nobody): the station root must let
// others pass through its folders.
inline common_test::ChildResult RunFailingSave(SaveFailure failure, const std::function<int()>& save) {
  return common_test::RunInChild(
      [&]() -> int {
        if (failure == SaveFailure::kFolderNotWritable) {
          const gid_t nogroup = 65534;
          if (setgroups(1, &nogroup) != 0 || setresgid(65534, 65534, 65534) != 0 ||
              setresuid(65534, 65534, 65534) != 0) {
            return 100;
          }
        } else {
          signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{4, 4};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        }
        return save() & 0xFF;
      },
      true);
}

}  // namespace pellmar_test
