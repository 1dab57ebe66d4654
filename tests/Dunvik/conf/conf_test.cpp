// The configuration of the broker: keys, defaults, comments and the refusals of config.ini.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../common/test_util.h"
#include "conf/conf.h"
#include "utils/log.h"

using common_test::ReadFile;
using common_test::TempDir;
using common_test::WriteFile;

namespace {

// Makes a null setting comparable and keeps it apart from an empty one: "pathsep=" gives "", a
// file without that key gives "<absent>". Building a std::string from null would be undefined.
std::string S(const char* s) { return s != nullptr ? s : "<absent>"; }

// One config.ini text and the values that appConf must hold after loading it. The url may point
// into kLongestUrl, so that string has to outlive the cases.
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

// The sum is 4 + 195 + 1 = 200. CR LF takes one character more, so that case drops one from the
// value: 4 + 194 + 2 = 200.
const std::string kLongestUrl(195, 'u');  // "url=" and the line end make 200

// Each row gives a whole file and every expected value, defaults included. In the row with refused
// names, "Url" and the port under [other] make the two warnings, while the second [connection]
// goes on filling the same settings, so port is 2.
TEST(DunvikConf, LoadsKeysAndDefaults) {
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
        // 200 characters with the line end, as an editor counts them (LF and CR LF).
        {"longest line fits", "[connection]\nurl=" + kLongestUrl + "\nport=3\n", kLongestUrl.c_str(), 3, "<absent>",
         "<absent>", "ocpp1.6", 20, 0, 0},
        {"longest line fits with CR LF", "[connection]\r\nurl=" + kLongestUrl.substr(1) + "\r\nport=3\r\n",
         kLongestUrl.c_str() + 1, 3, "<absent>", "<absent>", "ocpp1.6", 20, 0, 0},
        {"longest last line without its end", "[connection]\nport=3\nurl=" + kLongestUrl,
         kLongestUrl.c_str(), 3, "<absent>", "<absent>", "ocpp1.6", 20, 0, 0},
        {"malformed line still loads", "[connection]\nthis is no pair\nport=7\n", "<absent>", 7, "<absent>",
         "<absent>", "ocpp1.6", 20, 0, 0},
    };
    // appConf is shared by all rows, so a load must also clear what the row before left: pathsep
    // is "" in the second row and absent again in the third, and the ping interval goes from 5
    // back to 20.
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("config.ini"), c.ini);
        // The log is opened before the load, because the warnings of that load are counted from
        // it. It lies in the row's own folder, which keeps the counts of the rows apart.
        ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
        ASSERT_EQ(LoadAppConf(dir.File("config.ini").c_str()), 0);
        EXPECT_EQ(S(appConf.url), c.url);
        EXPECT_EQ(appConf.port, c.port);
        EXPECT_EQ(S(appConf.cpid), c.cpid);
        EXPECT_EQ(S(appConf.pathsep), c.pathsep);
        EXPECT_EQ(S(appConf.protocol_name), c.protocol);
        EXPECT_EQ(appConf.ws_ping_pong_interval, c.ping);
        EXPECT_EQ(appConf.ssl_on, c.sslOn);
        // No row sets this key, so its default is expected each time.
        EXPECT_EQ(S(appConf.test_injector_address), "127.0.0.1");
        const std::string log = ReadFile(dir.File("log"));
        int warnings = 0;
        // Counts only the warnings for refused names. The row with a malformed line therefore
        // expects 0, although that line is warned about in other words, which the next test
        // checks.
        for (size_t p = log.find("unknown section:"); p != std::string::npos; p = log.find("unknown section:", p + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warnings) << log;
        EXPECT_NE(log.find("Config loaded : "), std::string::npos);
    }
}

// A line that is neither key = value, a comment nor a section header is warned about with the file
// and its number (never its text: it may be a password that lost its key), and the rest loads.
TEST(DunvikConf, WarnsOfLinesThatAreNoSetting) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<int> lines;  // warned about
    };
    // Lines are numbered from 1 over the whole file, headers included: in the row with several,
    // "a" is 1, the header 2, "b" 3, the port 4 and "c d" 5. An indented line is stray only while
    // no key stands before it; after "url=a" it continues that value and brings no warning. In
    // "url ; = x" the comment begins before the equals sign, so no pair is left.
    const Case cases[] = {
        {"words without =", "[connection]\nthis is no pair\nport=7\n", {2}},
        {"= only in a comment", "[connection]\nport=7\nurl ; = x\n", {3}},
        {"indented before any key", "[connection]\n  stray\nport=7\n", {2}},
        {"several, also before a section", "a\n[connection]\nb\nport=7\nc d\n", {1, 3, 5}},
        {"last line without its end", "[connection]\nport=7\nstray", {3}},
        {"after a byte-order mark", "\xEF\xBB\xBFstray\n[connection]\nport=7\n", {1}},
        {"CR LF", "[connection]\r\nstray\r\nport=7\r\n", {2}},
        {"a password without its =", "[connection]\npassword TopSecret99\nport=7\n", {2}},
        {"comments, blank lines, headers", "; a\n# b\n\n   \n\t\n[connection] ; c\nport=7\n", {}},
        {"continued value", "[connection]\nurl=a\n  b\nport=7\n", {}},
        {"key : value", "[connection]\nport : 7\n", {}},
        {"unknown key is warned as such", "[connection]\nfoo=1\nport=7\n", {}},
    };
    const std::string kWarning = " is not key = value: ignored";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("config.ini"), c.ini);
        ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
        ASSERT_EQ(LoadAppConf(dir.File("config.ini").c_str()), 0);
        // Every row sets port to 7 somewhere, which shows that a stray line does not stop the rest
        // from loading.
        EXPECT_EQ(appConf.port, 7);
        const std::string log = ReadFile(dir.File("log"));
        for (int line : c.lines) {
            EXPECT_NE(log.find(dir.File("config.ini") + ": line " + std::to_string(line) + kWarning), std::string::npos)
                << log;
        }
        // The loop above finds the expected warnings; this count makes sure that there are no
        // others, which is the whole check for rows with an empty list.
        size_t warned = 0;
        for (size_t p = log.find(kWarning); p != std::string::npos; p = log.find(kWarning, p + 1)) ++warned;
        EXPECT_EQ(warned, c.lines.size()) << log;
        // Only the password row holds this text; there the warning has to do without the line's
        // content.
        EXPECT_EQ(log.find("TopSecret99"), std::string::npos) << log;
    }
}

TEST(DunvikConf, MissingFileFailsAndPasswordNeverLogged) {
    TempDir dir;
    ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
    EXPECT_EQ(LoadAppConf(dir.File("absent.ini").c_str()), -1);
    // The message names config.ini whatever path was given, and its spelling is part of the match,
    // so a change to the text in the program has to be made here too.
    EXPECT_NE(ReadFile(dir.File("log")).find("Can't load 'config.ini', please check the synax."), std::string::npos);
    WriteFile(dir.File("c.ini"), "[connection]\npassword=TopSecret99\n");
    EXPECT_EQ(LoadAppConf(dir.File("c.ini").c_str()), 0);
    // The password must reach appConf unchanged, so its absence from the log below is not due to a
    // load that skipped it.
    EXPECT_EQ(S(appConf.password), "TopSecret99");
    EXPECT_EQ(ReadFile(dir.File("log")).find("TopSecret99"), std::string::npos);
}

// Settings that cannot be what was meant are refused, each named with the file, key and value.
TEST(DunvikConf, RefusesNumbersThatAreNoneAndBrokenSectionHeaders) {
    // When loads is false the whole load must return -1, even if other lines of the file are good.
    struct Case {
        const char* name;
        std::string ini;
        bool loads;
        const char* line;  // in the log ("" for none)
    };
    // The rows stand on both sides of a limit where they can: port 65535 loads and 65536 does not,
    // and 99999999999 is more than a 32-bit int holds. "[connection] ; the link" is closed before
    // its comment, whereas in "[connection ; ]" the bracket belongs to the comment and the header
    // stays open. An indented "[b" after "url=a" continues the value, so it needs no closing
    // bracket.
    const Case cases[] = {
        {"numbers in range", "[connection]\nport = 65535\nssl_on=-1\nws_ping_pong_interval=0\n", true, ""},
        {"letters", "[connection]\nport = abc\n", false, "[connection] port = abc refused"},
        {"letters after digits", "[connection]\nport=80a\n", false, "[connection] port = 80a refused"},
        {"empty", "[connection]\nport=\n", false, "[connection] port =  refused"},
        {"port too large", "[connection]\nport=65536\n", false, "[connection] port = 65536 refused"},
        {"negative port", "[connection]\nport=-1\n", false, "[connection] port = -1 refused"},
        {"beyond int", "[protocol]\nStopTxByUnlock=99999999999\n", false, "[protocol] StopTxByUnlock = 99999999999 refused"},
        {"ping interval out of range", "[connection]\nws_ping_pong_interval=4000\n", false,
         "ws_ping_pong_interval = 4000 refused"},
        {"header without ]", "[connection\nport=1\n", false, "line 1 \"[connection\" refused"},
        {"header closed before a comment", "[connection] ; the link\nport=1\n", true, ""},
        {"header cut by a comment", "[connection ; ]\nport=1\n", false, "refused: a section header needs"},
        {"long line is refused alone", "[connection]\n[" + std::string(250, 'h') + "]\nport=1\n", true, ""},
        // A line longer than the parser's buffer is refused whole, named by its key, never cut.
        {"long key line", "[connection]\nurl=" + std::string(250, 'u') + "\nport=3\n", false,
         "line 2 (key \"url\") is longer than 200 characters with its line end: refused"},
        {"one character too long", "[connection]\nport=1\n  cpid = " + std::string(192, 'c') + "\n", false,
         "line 3 (key \"cpid\") is longer than 200 characters with its line end: refused"},
        {"long comment is only ignored", "[connection]\n; " + std::string(250, 'c') + "\nport=1\n", true, ""},
        {"a continued value is no header", "[connection]\nurl=a\n  [b\n", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("config.ini"), c.ini);
        ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
        EXPECT_EQ(LoadAppConf(dir.File("config.ini").c_str()), c.loads ? 0 : -1);
        const std::string log = ReadFile(dir.File("log"));
        // An empty text means that the row expects no refusal, so there is nothing to look for.
        if (*c.line != '\0') {
            // The file's path is checked apart from the rest of the line, because it lies in a
            // temporary folder and cannot stand in the table.
            EXPECT_NE(log.find(dir.File("config.ini") + ": "), std::string::npos) << log;
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        // A file that loads must not leave a refusal with its reason in the log either, as a
        // return value of 0 alone would not show that.
        if (c.loads) {
            EXPECT_EQ(log.find("refused: "), std::string::npos) << log;
        }
    }
}

}  // namespace
