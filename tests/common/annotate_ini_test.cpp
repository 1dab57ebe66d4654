// annotate_ini: reading KEY=VALUE files, writing them back with their comments, and surviving a
// kill in the middle of a rewrite.
#include "annotate_ini.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries ToEntries(const CfgItem* list) {
    Entries out;
    for (const CfgItem* item = list; item != nullptr; item = item->next) out.emplace_back(item->key, item->value);
    return out;
}

class IniFile : public ::testing::Test {
protected:
    std::string Write(const std::string& text) {
        const std::string path = m_dir.File("ifcfg-lte");
        common_test::WriteFile(path, text);
        return path;
    }
    common_test::TempDir m_dir;
};

struct ReadCase {
    const char* name;
    std::string text;
    bool readable;      // false: cfgInit gives null
    Entries entries;
};

TEST_F(IniFile, ReadTable) {
    const std::string longValue(300, 'v');
    const ReadCase cases[] = {
        {"only capital first letters are entries",
         "APN=internet\napn=other\n# comment\n KEY=indented\n1X=digit\n", true, {{"APN", "internet"}}},
        {"blanks around the equals sign", "KEY = value \t\r\n", true, {{"KEY", "value"}}},
        {"value ends at the next equals sign", "KEY=a=b\n", true, {{"KEY", "a"}}},
        {"equals signs in a row count as one", "KEY===x\n", true, {{"KEY", "x"}}},
        {"empty value with a line end", "KEY=\nB=2", true, {{"KEY", ""}, {"B", "2"}}},
        {"last line without value or line end is ignored", "A=1\nKEY=", true, {{"A", "1"}}},
        {"line without equals sign is an annotation", "APN internet\nB=2\n", true, {{"B", "2"}}},
        {"duplicate keys are both kept in file order", "A=1\nA=2\n", true, {{"A", "1"}, {"A", "2"}}},
        {"only comments", "# one\n\n# two\n", false, {}},
        {"empty file", "", false, {}},
        {"a 300-character value fails the whole read", "A=1\nB=" + longValue + "\nC=3\n", false, {}},
        {"a 300-character key fails the whole read", "A=1\nK" + longValue + "=1\n", false, {}},
        {"255 characters fit", "A=" + std::string(255, 'x') + "\n", true, {{"A", std::string(255, 'x')}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        CfgItem* list = cfgInit(Write(c.text).c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(list != nullptr, c.readable);
        EXPECT_EQ(ToEntries(list), c.entries);
        if (c.text.find(longValue) != std::string::npos) {
            EXPECT_EQ(err, "init file error!\n");
        }
        cfgClose(list);
    }
}

TEST_F(IniFile, MissingFileIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfgInit(m_dir.File("missing").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open ini file " + m_dir.File("missing") + " error!\n");
}

TEST_F(IniFile, LookupIgnoresCaseAndFirstEntryWins) {
    CfgItem* list = cfgInit(Write("APN=internet\nAPN=second\nUSER=me\n").c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(cfgGetValue(list, "apn"), "internet");
    EXPECT_STREQ(cfgGetValue(list, "User"), "me");
    EXPECT_EQ(cfgGetValue(list, "PIN"), nullptr);
    cfgClose(list);
}

TEST_F(IniFile, SetValueRefusesTooLongTextAndKeepsTheList) {
    CfgItem* list = nullptr;
    EXPECT_STREQ(cfgSetValue(&list, "  NEW ", "v"), "v");
    EXPECT_EQ(ToEntries(list), (Entries{{"NEW", "v"}}));
    EXPECT_EQ(cfgSetValue(&list, "NEW", std::string(256, 'x').c_str()), nullptr);
    EXPECT_EQ(cfgSetValue(&list, std::string(256, 'K').c_str(), "v"), nullptr);
    EXPECT_EQ(ToEntries(list), (Entries{{"NEW", "v"}}));
    EXPECT_STREQ(cfgSetValue(&list, "new", "w"), "w");
    EXPECT_EQ(ToEntries(list), (Entries{{"NEW", "w"}}));
    cfgClose(list);
}

TEST_F(IniFile, WriteKeepsCommentsUpdatesDropsAndAppends) {
    const std::string path = Write("# modem settings\n\nA=1\n  # indented note\nB=2\napn=lower case stays\n");
    chmod(path.c_str(), 0640);
    CfgItem* list = cfgInit(path.c_str());
    ASSERT_NE(list, nullptr);
    // Another writer adds a second A line after the read: the write merges into the file as it is
    // now and keeps only the first line of the key.
    common_test::WriteFile(path, common_test::ReadFile(path) + "A=dup\n");
    ASSERT_NE(cfgSetValue(&list, "A", "5"), nullptr);
    list = cfgDelItem(list, "b");
    ASSERT_NE(cfgSetValue(&list, "C", "3"), nullptr);
    ASSERT_EQ(cfgWrite(&list, path.c_str()), 0);
    EXPECT_EQ(list, nullptr);  // the list is consumed
    EXPECT_EQ(common_test::ReadFile(path), "# modem settings\n\nA=5\n  # indented note\napn=lower case stays\nC=3\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left next to it.
    EXPECT_EQ(common_test::ListDir(m_dir.Path()), std::vector<std::string>{"ifcfg-lte"});
}

TEST_F(IniFile, WriteKeepsTheFileSpellingOfKeysAndTheValueUpToEquals) {
    const std::string path = Write("Apn = old\nKEY=a=b\n");
    CfgItem* list = cfgInit(path.c_str());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(cfgSetValue(&list, "APN", "new"), nullptr);
    ASSERT_EQ(cfgWrite(&list, path.c_str()), 0);
    // "=b" is not part of KEY's value, so it does not come back.
    EXPECT_EQ(common_test::ReadFile(path), "Apn=new\nKEY=a\n");
}

TEST_F(IniFile, FailedWriteLeavesFileAndList) {
    CfgItem* list = nullptr;
    ASSERT_NE(cfgSetValue(&list, "A", "1"), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfgWrite(&list, m_dir.File("missing").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Open file " + m_dir.File("missing") + " error!\n");
    EXPECT_EQ(ToEntries(list), (Entries{{"A", "1"}}));

    // A key line too long for the list's key field stops the write before anything changes.
    const std::string text = "# note\nK" + std::string(300, 'k') + "=1\n";
    const std::string path = Write(text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfgWrite(&list, path.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(common_test::ReadFile(path), text);
    EXPECT_EQ(ToEntries(list), (Entries{{"A", "1"}}));
    cfgClose(list);
}

// The crash comes at a known point: the child limits its file size (RLIMIT_FSIZE) to half of the
// new content, so the kernel kills it with SIGXFSZ in the middle of writing the new file. The
// file must still hold its old content. With SIGXFSZ ignored the same write fails with EFBIG
// instead, and cfgWrite must report it and leave both the file and the list alone.
class IniCrash : public IniFile {
protected:
    void SetUp() override {
        m_path = m_dir.File("ifcfg-lte");
        m_newText = "# LTE\nAPN=changed\nPIN=0000\n";
        for (int i = 0; i < 2000; ++i) {
            m_extra.emplace_back("KEY" + std::to_string(i), std::string(40, static_cast<char>('a' + i % 26)));
            m_newText += m_extra.back().first + "=" + m_extra.back().second + "\n";
        }
        common_test::WriteFile(m_path, m_oldText);
    }
    // Reads the file, changes APN, adds the extra keys and writes it back under a file size limit.
    int Rewrite(bool ignoreSigxfsz) {
        CfgItem* list = cfgInit(m_path.c_str());
        if (list == nullptr) return 2;
        cfgSetValue(&list, "APN", "changed");
        for (const auto& kv : m_extra) cfgSetValue(&list, kv.first.c_str(), kv.second.c_str());
        const size_t before = ToEntries(list).size();
        rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        const rlim_t half = m_newText.size() / 2;
        rlimit fsize{half, half};
        setrlimit(RLIMIT_FSIZE, &fsize);
        if (ignoreSigxfsz) signal(SIGXFSZ, SIG_IGN);
        const int rc = cfgWrite(&list, m_path.c_str());
        std::printf("rc=%d kept=%d", rc, ToEntries(list).size() == before ? 1 : 0);
        return 0;
    }
    std::string m_path;
    const std::string m_oldText = "# LTE\nAPN=internet\nPIN=0000\n";
    std::string m_newText;
    std::vector<std::pair<std::string, std::string>> m_extra;
};

TEST_F(IniCrash, CrashInTheMiddleOfTheWriteLeavesTheOldFile) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(Rewrite(false));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(common_test::ReadFile(m_path), m_oldText);
    // The half-written new file is the only other file there: the crash came inside the write.
    EXPECT_EQ(common_test::ListDir(m_dir.Path()).size(), 2u);

    // Without the limit the same rewrite completes.
    const auto child = common_test::RunInChild([this] {
        CfgItem* list = cfgInit(m_path.c_str());
        cfgSetValue(&list, "APN", "changed");
        for (const auto& kv : m_extra) cfgSetValue(&list, kv.first.c_str(), kv.second.c_str());
        return cfgWrite(&list, m_path.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(common_test::ReadFile(m_path), m_newText);
}

TEST_F(IniCrash, FailedWriteIsReportedAndLosesNothing) {
    const auto child = common_test::RunInChild([this] { return Rewrite(true); }, true);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_NE(child.out.find("rc=-1 kept=1"), std::string::npos) << child.out;
    EXPECT_EQ(common_test::ReadFile(m_path), m_oldText);
    EXPECT_EQ(common_test::ListDir(m_dir.Path()), std::vector<std::string>{"ifcfg-lte"});
}

TEST(Trim, RemovesWhiteSpaceAndControlCharacters) {
    char text[] = " \t value \r\n\v\f";
    EXPECT_STREQ(trim(text), "value");
}

}  // namespace
