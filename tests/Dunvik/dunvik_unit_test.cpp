// The broker without sockets: configuration, websocket settings, Authorization, secret masking,
// the log line and the CA bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../common/test_util.h"
#include "conf/conf.h"
#include "io/cppipe.h"
#include "io/websocket.h"
#include "utils/assist_func.h"
#include "utils/ca.h"
#include "utils/log.h"

using common_test::ReadFile;
using common_test::TempDir;
using common_test::WriteFile;

namespace {

// Keeps a null pointer apart from an empty string: `pathsep=` in the ini must give "", while a
// config without the key must give "<absent>". It also avoids building a std::string from null,
// which is undefined.
std::string S(const char* s) { return s != nullptr ? s : "<absent>"; }

// The expected strings are compared through S(), so "<absent>" stands for a pointer left null.
// `ini` is a std::string because one case builds its text at run time.
struct ConfCase {
    const char* name;
    std::string ini;
    const char* url;
    int port;
    const char* cpid;
    const char* pathsep;
    const char* protocol;
    int ping;
    int sslOn;
    int warnings;  // WARN lines for refused keys
};

// The cases share the global appConf, so a load has to put back the defaults first: "repeated key
// replaces" expects no url and port 0 right after a case that set url=y and port=2.
TEST(DunvikConf, LoadsKeysAndDefaults) {
    // In the third case `Url` fails on its capital letter and `port=1` on its section, which makes
    // the 2 warnings; the second [connection] block is still read, so port ends as 2. The overlong
    // line is 254 characters: url stays absent, no "unknown section:" is logged, and port=3 on the
    // next line still loads.
    const ConfCase cases[] = {
        {"minimal", "[connection]\nurl=csms.example\nport=443\ncpid=CP001\n", "csms.example", 443, "CP001",
         "<absent>", "ocpp1.6", 20, 0, 0},
        {"all keys and comments",
         "\xEF\xBB\xBF; comment\n# other\n[application]\nversion=1.2\n[connection]\nurl = h ; inline\nport=9000\n"
         "cpid=A\npathsep=\nprotocol_name=ocpp2.0.1\nws_ping_pong_interval=5\nssl_on=7\n[protocol]\nStopTxByUnlock=1\n"
         "[chargestation]\nmodel=M\nvendor=V\n",
         "h", 9000, "A", "", "ocpp2.0.1", 5, 7, 0},
        {"other case and section refused", "[connection]\nUrl=x\nurl=y\n[other]\nport=1\n[connection]\nport=2\ncpid=C\n",
         "y", 2, "C", "<absent>", "ocpp1.6", 20, 0, 2},
        {"repeated key replaces", "[connection]\ncpid=one\ncpid=two\n", "<absent>", 0, "two", "<absent>", "ocpp1.6",
         20, 0, 0},
        {"line too long is refused, not cut", "[connection]\nurl=" + std::string(250, 'u') + "\nport=3\n",
         "<absent>", 3, "<absent>", "<absent>", "ocpp1.6", 20, 0, 0},
        {"malformed line still loads", "[connection]\nthis is no pair\nport=7\n", "<absent>", 7, "<absent>",
         "<absent>", "ocpp1.6", 20, 0, 0},
    };
    for (const ConfCase& c : cases) {
        // Puts the case name into the message of a failure inside this loop body.
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("config.ini"), c.ini);
        // The log must be open before the load, since the warnings and the "Config loaded" line
        // are looked for in it. A new directory per case keeps the count free of lines from
        // earlier cases.
        ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
        ASSERT_EQ(LoadAppConf(dir.File("config.ini").c_str()), 0);
        EXPECT_EQ(S(appConf.url), c.url);
        EXPECT_EQ(appConf.port, c.port);
        EXPECT_EQ(S(appConf.cpid), c.cpid);
        EXPECT_EQ(S(appConf.pathsep), c.pathsep);
        EXPECT_EQ(S(appConf.protocol_name), c.protocol);
        EXPECT_EQ(appConf.ws_ping_pong_interval, c.ping);
        EXPECT_EQ(appConf.ssl_on, c.sslOn);
        // No case sets this key, so the default must hold throughout.
        EXPECT_EQ(S(appConf.test_injector_address), "127.0.0.1");
        // The log is read while still open, so lines must have reached the file by the time
        // LoadAppConf returns.
        const std::string log = ReadFile(dir.File("log"));
        int warnings = 0;
        for (size_t p = log.find("unknown section:"); p != std::string::npos; p = log.find("unknown section:", p + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warnings) << log;
        EXPECT_NE(log.find("Config loaded : "), std::string::npos);
    }
}

// Both loads write to the same log, so the last check covers what the failed and the successful
// load wrote. The password must reach appConf unchanged and yet be absent there.
TEST(DunvikConf, MissingFileFailsAndPasswordNeverLogged) {
    TempDir dir;
    ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
    EXPECT_EQ(LoadAppConf(dir.File("absent.ini").c_str()), -1);
    EXPECT_NE(ReadFile(dir.File("log")).find("Can't load 'config.ini', please check the synax."), std::string::npos);
    WriteFile(dir.File("c.ini"), "[connection]\npassword=TopSecret99\n");
    EXPECT_EQ(LoadAppConf(dir.File("c.ini").c_str()), 0);
    EXPECT_EQ(S(appConf.password), "TopSecret99");
    EXPECT_EQ(ReadFile(dir.File("log")).find("TopSecret99"), std::string::npos);
}

TEST(DunvikWebsocket, PathFlagsAndAuthorization) {
    struct PathCase {
        const char* path;
        const char* sep;
        const char* cpid;
        const char* want;
    } paths[] = {
        {"/ocpp", nullptr, "CP001", "/ocpp/CP001"},
        {"/ocpp", "", "CP001", "/ocppCP001"},
        {nullptr, nullptr, "CP001", "/CP001"},
        {"/a", "-", "B", "/a-B"},
    };
    // A null separator means "/" and an empty one joins the parts directly: "/ocpp" with "CP001"
    // gives "/ocpp/CP001" or "/ocppCP001". A null path still yields a leading slash.
    for (const auto& c : paths) EXPECT_EQ(BuildWsPath(c.path, c.sep, c.cpid), c.want);

    // The wanted value is the low three bits of sslOn, with bit 2 dropped when accept is 0. So 15
    // with accept 1 gives 7 (bit 8 is lost), 7 with accept 0 gives 5, and 3 with accept 0 gives 1.
    struct FlagCase {
        int sslOn, accept, want;
    } flags[] = {{0, 1, 0}, {1, 0, 1}, {3, 0, 1}, {3, 1, 3}, {5, 0, 5}, {7, 1, 7}, {15, 1, 7}, {7, 0, 5}};
    for (const auto& c : flags) EXPECT_EQ(TlsFlags(c.sslOn, c.accept), c.want) << c.sslOn << "/" << c.accept;

    // With an empty or null password the result is an empty string, not a "Basic" value with the
    // name alone.
    EXPECT_EQ(BasicAuthorization("CP001", ""), "");
    EXPECT_EQ(BasicAuthorization("CP001", nullptr), "");
    EXPECT_EQ(BasicAuthorization("CP001", "secret"), "Basic Q1AwMDE6c2VjcmV0");
    // Longer than one 64-character Base64 line: the header value stays on one line.
    const std::string longPass(100, 'p');
    const std::string header = BasicAuthorization("CP001", longPass.c_str());
    EXPECT_EQ(header.find('\n'), std::string::npos);
    // "Basic " takes 6 characters. The encoded text is "CP001:" (6 bytes) plus 100 bytes of
    // password, so 106 bytes make 36 groups of 4, and the header is 6 + 144 = 150 long.
    EXPECT_EQ(header.size(), 6u + 4 * ((6 + 100 + 2) / 3));

    // The harness keeps the same two texts as kStatus1 and kStatus0; a change of the format has to
    // be made in both places.
    EXPECT_EQ(ConnectStatusMessage(1), "[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":1}]");
    EXPECT_EQ(ConnectStatusMessage(0), "[99,\"Proprietary Protocol\",\"Connection\",{\"connectionStatus\":0}]");
}

TEST(DunvikHelpers, Base64LikeTheOpenSslFilter) {
    char out[256];
    const std::string in(48, 'a');  // 64 Base64 characters: one full line
    // The returned length counts the line break but not the closing NUL: 48 bytes give 64
    // characters plus '\n', so 65.
    const int n = base64_encode(reinterpret_cast<const unsigned char*>(in.data()), 48, out, sizeof(out));
    EXPECT_EQ(n, 65);
    EXPECT_EQ(out[64], '\n');
    // The 49th byte starts a second line: 48 bytes fill the first, and the single 'a' left over
    // becomes "YQ==" with its own line break.
    const std::string in2(49, 'a');
    base64_encode(reinterpret_cast<const unsigned char*>(in2.data()), 49, out, sizeof(out));
    EXPECT_EQ(std::string(out).substr(64), "\nYQ==\n");
    // "abc" encodes to "YWJj". A buffer of 3 has room for two characters and the NUL, so the call
    // returns 2 and leaves "YW".
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("abc"), 3, out, 3), 2);  // cut, NUL added
    EXPECT_STREQ(out, "YW");
    EXPECT_EQ(base64_encode(nullptr, 1, out, 10), -1);
    char text[] = "a\nb\n\nc";
    EXPECT_STREQ(del_chr(text, '\n'), "abc");
}

TEST(DunvikHelpers, SecretsMaskedInLogCopies) {
    // A `value` is masked because of the key named beside it, whichever of the two comes first,
    // and an escaped quote must not end it early. Neighbouring entries such as "X" keep their
    // value. Spacing is kept as in the input, and text that is not JSON comes back unchanged.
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

TEST(DunvikLog, LineFormat) {
    // The directory part of the source path is dropped. The DBUG line below is the one level
    // without colour codes.
    EXPECT_EQ(FormatLogLine(kLogInfo, "2024-01-02T03:04:05.000Z", "/x/y/main.cpp", 12, "hello"),
              "\r[\033[32mINFO\033[0m] [2024-01-02T03:04:05.000Z] hello[main.cpp:12]\r\n");
    EXPECT_EQ(FormatLogLine(kLogDebug, "T", "f.cpp", 1, "m"), "\r[DBUG] [T] m[f.cpp:1]\r\n");
    EXPECT_EQ(FormatLogLine(kLogWarn, "T", "f.cpp", 1, "m"), "\r[\033[33mWARN\033[0m] [T] m[f.cpp:1]\r\n");
    EXPECT_EQ(FormatLogLine(kLogError, "T", "f.cpp", 1, "m"), "\r[\033[31m ERR\033[0m] [T] m[f.cpp:1]\r\n");
    // Room for the 24 characters of the timestamp and the NUL.
    char text[25];
    // 1970 has 365 days, so 366 days lead to 2 January 1971; the other 3661 seconds are one hour,
    // one minute and one second.
    long2str(86400 * 366 + 3661, text);
    EXPECT_STREQ(text, "1971-01-02T01:01:01.000Z");

    // A long message is written whole, as one line.
    TempDir dir;
    ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
    const std::string big(20000, 'x');
    LOG_INFO("%s", big.c_str());
    const std::string log = ReadFile(dir.File("log"));
    // Finding the source tag directly behind the last 'x' shows that the message was neither cut
    // nor broken up. The tag holds this file's name, so renaming the file breaks the check.
    EXPECT_NE(log.find(big + "[dunvik_unit_test.cpp:"), std::string::npos);
}

TEST(DunvikCa, BundleTakesRegularCertificateFilesAndNeverFollowsLinks) {
    TempDir root;
    const std::string certs = root.Path() + "/etc/ssl/certs";
    ASSERT_EQ(system(("mkdir -p " + certs + " " + root.Path() + "/tmp " + root.Path() + "/ext").c_str()), 0);
    WriteFile(certs + "/a.pem", "A\n");
    // The name only has to contain the certificate extension, not end in it: this file belongs in
    // the bundle, while readme.txt does not.
    WriteFile(certs + "/b.crt.old", "B\n");
    WriteFile(certs + "/readme.txt", "NO\n");
    WriteFile(root.Path() + "/outside.crt", "LINKED\n");
    // The link has a certificate's name, so only its being a link can keep "LINKED" out of the
    // bundle.
    ASSERT_EQ(symlink((root.Path() + "/outside.crt").c_str(), (certs + "/link.crt").c_str()), 0);
    WriteFile(root.Path() + "/ext/c.der", "C\n");
    // Something planted at the bundle's name: replaced, its target left alone.
    WriteFile(root.Path() + "/victim", "VICTIM\n");
    ASSERT_EQ(symlink((root.Path() + "/victim").c_str(), (root.Path() + "/tmp/CSMSRootCA.crt").c_str()), 0);

    // Set before the fork, so that the child inherits it and reads this root on its first
    // StationRoot() call.
    ASSERT_EQ(setenv("STATION_ROOT", root.Path().c_str(), 1), 0);
    // StationRoot() is read once per process: run the build in a child.
    const pid_t pid = fork();
    // _exit skips destructors and exit handlers, so the child's copy of `root` cannot clean up the
    // tree that the parent still checks. The result comes back as the exit status.
    if (pid == 0) _exit(BuildCABundle((root.Path() + "/ext").c_str()) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string bundle = root.Path() + "/tmp/CSMSRootCA.crt";
    struct stat st{};
    // lstat, because stat would follow a link left at this name and report the regular file behind
    // it.
    ASSERT_EQ(lstat(bundle.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = ReadFile(bundle);
    EXPECT_NE(text.find("A\n"), std::string::npos);
    EXPECT_NE(text.find("B\n"), std::string::npos);
    EXPECT_EQ(text.find("NO"), std::string::npos);
    EXPECT_EQ(text.find("LINKED"), std::string::npos);
    // The last "C\n" must start two bytes before the end, so nothing may follow the external
    // certificate.
    EXPECT_EQ(text.rfind("C\n"), text.size() - 2);  // the external folder comes last
    EXPECT_EQ(ReadFile(root.Path() + "/victim"), "VICTIM\n");
    EXPECT_EQ(MergeCAInDir((root.Path() + "/none").c_str(), bundle.c_str()), -1);
}

}  // namespace

// Two writes of the OCPP client that one read of the pipe took together are two messages to the
// CSMS, never one websocket text holding both.
TEST(DunvikPipe, OneReadHoldingSeveralMessagesIsSplitIntoThem) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    };
    // The line break between two messages belongs to neither piece, but spaces around a single
    // message stay. Brackets inside strings do not count, even after an escaped quote. Empty input
    // gives one empty piece rather than none.
    const Case cases[] = {
        {"one message, as read", " [2,\"1\",\"Heartbeat\",{}] ", {" [2,\"1\",\"Heartbeat\",{}] "}},
        {"two calls", "[2,\"1\",\"Heartbeat\",{}][3,\"7\",{\"status\":\"Accepted\"}]",
         {"[2,\"1\",\"Heartbeat\",{}]", "[3,\"7\",{\"status\":\"Accepted\"}]"}},
        {"brackets and quotes inside strings", "[2,\"a]\",\"DataTransfer\",{\"data\":\"x\\\"]}[\"}]\n[2,\"b\",\"Heartbeat\",{}]",
         {"[2,\"a]\",\"DataTransfer\",{\"data\":\"x\\\"]}[\"}]", "[2,\"b\",\"Heartbeat\",{}]"}},
        {"an unfinished second one goes on as read", "[2,\"1\",\"Heartbeat\",{}][2,\"2\",\"Heart",
         {"[2,\"1\",\"Heartbeat\",{}]", "[2,\"2\",\"Heart"}},
        {"text that is no JSON", "GetConnectStatus", {"GetConnectStatus"}},
        {"nothing", "", {""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        // A piece is an offset and a length into the buffer handed in, so the text is cut from
        // c.text, which must outlive the pieces.
        for (const auto& piece : SplitPipeText(c.text.data(), c.text.size())) got.push_back(c.text.substr(piece.first, piece.second));
        EXPECT_EQ(got, c.pieces) << c.name;
    }
}
