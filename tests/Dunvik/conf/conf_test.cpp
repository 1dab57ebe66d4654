// The configuration of the broker: keys, defaults, comments and the refusals of config.ini.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../common/test_util.h"
#include "conf/conf.h"
#include "utils/log.h"

using common_test::ReadFile;
using common_test::TempDir;
using common_test::WriteFile;

namespace {

std::string S(const char* s) { return s != nullptr ? s : "<absent>"; }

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
        {"line too long is refused, not cut", "[connection]\nurl=" + std::string(250, 'u') + "\nport=3\n",
         "<absent>", 3, "<absent>", "<absent>", "ocpp1.6", 20, 0, 0},
        {"malformed line still loads", "[connection]\nthis is no pair\nport=7\n", "<absent>", 7, "<absent>",
         "<absent>", "ocpp1.6", 20, 0, 0},
    };
    for (const ConfCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.File("config.ini"), c.ini);
        ASSERT_EQ(InitDlog(dir.File("log").c_str()), 0);
        ASSERT_EQ(LoadAppConf(dir.File("config.ini").c_str()), 0);
        EXPECT_EQ(S(appConf.url), c.url);
        EXPECT_EQ(appConf.port, c.port);
        EXPECT_EQ(S(appConf.cpid), c.cpid);
        EXPECT_EQ(S(appConf.pathsep), c.pathsep);
        EXPECT_EQ(S(appConf.protocol_name), c.protocol);
        EXPECT_EQ(appConf.ws_ping_pong_interval, c.ping);
        EXPECT_EQ(appConf.ssl_on, c.sslOn);
        EXPECT_EQ(S(appConf.test_injector_address), "127.0.0.1");
        const std::string log = ReadFile(dir.File("log"));
        int warnings = 0;
        for (size_t p = log.find("unknown section:"); p != std::string::npos; p = log.find("unknown section:", p + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warnings) << log;
        EXPECT_NE(log.find("Config loaded : "), std::string::npos);
    }
}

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

}  // namespace
