// What the broker says at start about its log and its TLS settings, read from its standard output
// as a service manager reads it: through a pipe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../dunvik_harness.h"

using namespace dunvik_test;

namespace {

// A log file that cannot be opened is said on standard output before the lines that follow it
// there, also when that is a pipe (a buffered line would wait there for ever: the broker never
// ends of its own accord).
TEST(DunvikStartLines, LogFileThatCannotBeOpenedIsSaidAtOnce) {
    Station st;
    st.Config("[connection]\n");  // no link: the broker idles
    const std::string log = st.Path("/no/such/folder/dunvik.log");
    ASSERT_TRUE(st.Start(1, {}, {log}));
    const int build = st.Log().WaitText("Dunvik 1.6 build date");
    ASSERT_GE(build, 0) << st.Log().All();
    const int said = st.Log().WaitText("open log path = " + log + " error!", 0, 0);
    EXPECT_GE(said, 0) << st.Log().All();
    EXPECT_LT(said, build) << st.Log().All();
}

// The line on a refused self-signed certificate names the settings that allow one.
TEST(DunvikStartLines, CertificateLineNamesTheSettingsThatAllowSelfSigned) {
    struct Case {
        const char* name;
        int sslOn;
        int acceptSelfSign;
        const char* line;
    };
    const Case cases[] = {
        {"validated", 1, 0, "Cert must validate correctly (add 2 to ssl_on and set accept_self_sign = 1 to allow selfsigned)"},
        {"allowed", 3, 1, "Selfsigned certs allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station st;
        st.Config("[connection]\nurl=127.0.0.1\nport=" + std::to_string(ClosedPort()) + "\ncpid=CP001\nssl_on=" +
                  std::to_string(c.sslOn) + "\naccept_self_sign=" + std::to_string(c.acceptSelfSign) + "\n");
        ASSERT_TRUE(st.Start(1));
        ASSERT_GE(st.Log().WaitText("peer cert hostname"), 0) << st.Log().All();  // the line after it
        EXPECT_GE(st.Log().WaitText(c.line, 0, 0), 0) << st.Log().All();
        EXPECT_EQ(st.Log().Count("use -s"), 0) << st.Log().All();
    }
}

}  // namespace
