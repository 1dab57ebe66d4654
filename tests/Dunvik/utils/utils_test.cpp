// The broker's helpers: Base64, secret masking, the log line and the CA bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../common/test_util.h"
#include "utils/assist_func.h"
#include "utils/ca.h"
#include "utils/log.h"

using common_test::ReadFile;
using common_test::TempDir;
using common_test::WriteFile;

namespace {

// Output is checked against what OpenSSL's line-breaking Base64 gives: a newline after each 64
// characters and after the last, shorter line. The return value counts the characters written,
// newlines included and the closing NUL left out.
TEST(DunvikHelpers, Base64LikeTheOpenSslFilter) {
    char out[256];
    const std::string in(48, 'a');  // 64 Base64 characters: one full line
    const int n = base64_encode(reinterpret_cast<const unsigned char*>(in.data()), 48, out, sizeof(out));
    EXPECT_EQ(n, 65);
    EXPECT_EQ(out[64], '\n');
    // One byte more than a full line: 48 bytes fill the first 64 characters, the 49th becomes YQ==
    // on a line of its own, so the text from index 64 starts with the first line's newline.
    const std::string in2(49, 'a');
    base64_encode(reinterpret_cast<const unsigned char*>(in2.data()), 49, out, sizeof(out));
    EXPECT_EQ(std::string(out).substr(64), "\nYQ==\n");
    // The full result would be YWJj. With room for 3 bytes, two characters and the NUL fit, and 2
    // is returned rather than an error.
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("abc"), 3, out, 3), 2);  // cut, NUL added
    EXPECT_STREQ(out, "YW");
    EXPECT_EQ(base64_encode(nullptr, 1, out, 10), -1);
    // An array and not a pointer to a literal, because del_chr gets a writable char pointer.
    char text[] = "a\nb\n\nc";
    EXPECT_STREQ(del_chr(text, '\n'), "abc");
}

// Masking replaces the value alone and leaves every other byte as it was, spacing included. The
// cases put the value before and after the key that makes it secret, hide an escaped quote inside
// it, nest it in lists, and end with text that is no JSON and must come back unchanged.
TEST(DunvikHelpers, SecretsMaskedInLogCopies) {
    struct MaskCase {
        const char* in;
        const char* want;
    } cases[] = {
        {R"([2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":"0011AABB"}])",
         R"([2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":"****"}])"},
        {R"([2,"1","ChangeConfiguration",{"value":"s3cr\"et","key":"AuthorizationKey"}])",
         R"([2,"1","ChangeConfiguration",{"value":"****","key":"AuthorizationKey"}])"},
        {R"([2,"1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])",
         R"([2,"1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])"},
        {R"([3,"2",{"configurationKey":[{"key":"AuthorizationKey","readonly":false,"value":"k"},{"key":"X","value":"v"}]}])",
         R"([3,"2",{"configurationKey":[{"key":"AuthorizationKey","readonly":false,"value":"****"},{"key":"X","value":"v"}]}])"},
        {R"([2,"3","SetVariables",{"setVariableData":[{"attributeValue":"pw1","component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}}]}])",
         R"([2,"3","SetVariables",{"setVariableData":[{"attributeValue":"****","component":{"name":"SecurityCtrlr"},"variable":{"name":"BasicAuthPassword"}}]}])"},
        {R"({"password" : "abc", "user":"u"})", R"({"password" : "****", "user":"u"})"},
        {"not json at all \"", "not json at all \""},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in, strlen(c.in)), c.want);
    // Only the given bytes are read (buffers without a terminator).
    const char raw[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(MaskSecrets(raw, 3), "abc");
}

// A message's text in a log line: masked as a whole, then cut to the bound with its length.
TEST(DunvikHelpers, LogTextIsMaskedThenCutToItsBound) {
    // The text is exactly 22 bytes long, far under the bound, so it comes back without the length
    // suffix.
    EXPECT_EQ(LogText("[2,\"1\",\"Heartbeat\",{}]", 22), "[2,\"1\",\"Heartbeat\",{}]");
    // A text of exactly kLogTextBytes still counts as fitting; the suffix starts with one byte
    // more.
    const std::string exact(kLogTextBytes, 'x');
    EXPECT_EQ(LogText(exact.data(), exact.size()), exact);
    // The secret runs across the bound: no part of it shows.
    const std::string head = "[2,\"1\",\"DataTransfer\",{\"data\":\"" + std::string(kLogTextBytes - 140, 'd') + "\",\"password\":\"";
    // The head is 31 + (kLogTextBytes - 140) + 14 bytes, so the secret starts 95 bytes before the
    // bound and ends 305 bytes after it. Cutting before masking would lose its closing quote.
    const std::string secret(400, 's');
    const std::string text = head + secret + "\",\"more\":\"" + std::string(2000, 'm') + "\"}]";
    const std::string logged = LogText(text.data(), text.size());
    // Three letters are searched for because the key "password" itself holds two in a row.
    EXPECT_EQ(logged.find("sss"), std::string::npos) << logged;
    EXPECT_EQ(logged.substr(0, kLogTextBytes), MaskSecrets(text.data(), text.size()).substr(0, kLogTextBytes));
    // The suffix gives the size of the original text, not that of the masked copy, which is
    // shorter.
    EXPECT_EQ(logged.substr(kLogTextBytes), "... (" + std::to_string(text.size()) + " bytes)");
}

TEST(DunvikLog, LineFormat) {
    // Only the file's base name is printed, and the level is four characters wide, hence the blank
    // in " ERR". Debug is the one level here without a colour sequence.
    EXPECT_EQ(FormatLogLine(kLogInfo, "2024-01-02T03:04:05.000Z", "/x/y/main.cpp", 12, "hello"),
              "\r[\033[32mINFO\033[0m] [2024-01-02T03:04:05.000Z] hello[main.cpp:12]\r\n");
    EXPECT_EQ(FormatLogLine(kLogDebug, "T", "f.cpp", 1, "m"), "\r[DBUG] [T] m[f.cpp:1]\r\n");
    EXPECT_EQ(FormatLogLine(kLogWarn, "T", "f.cpp", 1, "m"), "\r[\033[33mWARN\033[0m] [T] m[f.cpp:1]\r\n");
    EXPECT_EQ(FormatLogLine(kLogError, "T", "f.cpp", 1, "m"), "\r[\033[31m ERR\033[0m] [T] m[f.cpp:1]\r\n");
    // Room for the 24 characters of the timestamp and its NUL.
    char text[25];
    // 1970 has 365 days, so 366 days after the epoch is 2 January 1971; the remaining 3661 seconds
    // are 01:01:01.
    long2str(86400 * 366 + 3661, text);
    EXPECT_STREQ(text, "1971-01-02T01:01:01.000Z");

    // A long message is written whole, as one line.
    TempDir dir;
    ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
    const std::string big(20000, 'x');
    LOG_INFO("%s", big.c_str());
    const std::string log = ReadFile(dir.File("log"));
    // Finding the whole message directly followed by the source position shows that nothing was
    // cut off its end or put in between.
    EXPECT_NE(log.find(big + "[utils_test.cpp:"), std::string::npos);
}

TEST(DunvikCa, BundleTakesRegularCertificateFilesAndNeverFollowsLinks) {
    TempDir root;
    const std::string certs = root.Path() + "/etc/ssl/certs";
    ASSERT_EQ(system(("mkdir -p " + certs + " " + root.Path() + "/tmp " + root.Path() + "/ext").c_str()), 0);
    WriteFile(certs + "/a.pem", "A\n");
    // The name only contains .crt and does not end in it, yet its content is expected in the
    // bundle.
    WriteFile(certs + "/b.crt.old", "B\n");
    WriteFile(certs + "/readme.txt", "NO\n");
    WriteFile(root.Path() + "/outside.crt", "LINKED\n");
    // The link's own name would qualify, so only its being a link keeps LINKED out of the bundle.
    ASSERT_EQ(symlink((root.Path() + "/outside.crt").c_str(), (certs + "/link.crt").c_str()), 0);
    WriteFile(root.Path() + "/ext/c.der", "C\n");
    // Something planted at the bundle's name: replaced, its target left alone.
    WriteFile(root.Path() + "/victim", "VICTIM\n");
    ASSERT_EQ(symlink((root.Path() + "/victim").c_str(), (root.Path() + "/tmp/CSMSRootCA.crt").c_str()), 0);

    // Has to be set before the fork, since the child takes its environment from this process.
    ASSERT_EQ(setenv("STATION_ROOT", root.Path().c_str(), 1), 0);
    // StationRoot() is read once per process: run the build in a child.
    const pid_t pid = fork();
    // _exit ends the child without running destructors or exit handlers copied from the parent,
    // and without returning into the test runner. The build's result travels back as the exit
    // status.
    if (pid == 0) _exit(BuildCABundle((root.Path() + "/ext").c_str()) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string bundle = root.Path() + "/tmp/CSMSRootCA.crt";
    struct stat st{};
    // lstat looks at the name itself; stat would follow a link left in place and report its target
    // as a regular file.
    ASSERT_EQ(lstat(bundle.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = ReadFile(bundle);
    EXPECT_NE(text.find("A\n"), std::string::npos);
    EXPECT_NE(text.find("B\n"), std::string::npos);
    EXPECT_EQ(text.find("NO"), std::string::npos);
    EXPECT_EQ(text.find("LINKED"), std::string::npos);
    EXPECT_EQ(text.rfind("C\n"), text.size() - 2);  // the external folder comes last
    EXPECT_EQ(ReadFile(root.Path() + "/victim"), "VICTIM\n");
    // A folder that does not exist is reported as -1, not treated as an empty one.
    EXPECT_EQ(MergeCAInDir((root.Path() + "/none").c_str(), bundle.c_str()), -1);
}

}  // namespace
