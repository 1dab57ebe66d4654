// The broker end to end: the Dunvik program against a python3-websockets CSMS on loopback (plain
// and TLS with a test CA), with the OCPP client's side of the pipes played by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <memory>


#include "../common/lock_plants.h"
#include "dunvik_harness.h"
#include "io/pipe_queue.h"
#include "utils/timing.h"

using namespace dunvik_test;

namespace {

std::string g_certs;  // folder of the test certificates

class DunvikE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static common_test::TempDir dir;
        g_certs = dir.Path();
        ASSERT_EQ(system(("'" + SourceDir() + "/make_certs.sh' '" + g_certs + "'").c_str()), 0);
    }
    void SetUp() override {
        if (access("/usr/bin/python3", X_OK) != 0 ||
            system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3-websockets is not installed (scripts/install-deps installs it)";
        }
    }
    static std::string Cert(const std::string& name) { return g_certs + "/" + name; }
};

// The numbers between `before` and `after`, in the order in which they stand in `data`.
std::vector<int> Numbers(const std::string& data, const std::string& before, const std::string& after) {
    std::vector<int> out;
    for (size_t p = data.find(before); p != std::string::npos; p = data.find(before, p + 1)) {
        const size_t digits = p + before.size();
        size_t end = digits;
        while (end < data.size() && isdigit(static_cast<unsigned char>(data[end]))) ++end;
        if (end > digits && data.compare(end, after.size(), after) == 0) out.push_back(std::stoi(data.substr(digits, end - digits)));
    }
    return out;
}

// The sample configuration for a plain link to the test CSMS, with `set` on top.
std::string LinkConfig(int port, std::map<std::string, std::string> set = {}) {
    const std::map<std::string, std::string> link = {{"url", "localhost"}, {"port", std::to_string(port)},
                                                     {"path", "/ocpp"}, {"cpid", "CP001"}, {"ssl_on", "0"}};
    set.insert(link.begin(), link.end());  // keys given in `set` win
    return SampleConfig(set);
}

// Waits until the status message of the first connection is in the pipe (one that comes before
// the OCPP client opened it waits for it); returns how many status-1 messages the pipe holds.
int SettledStatus1(Station& st, PipeClient& pipe) {
    EXPECT_GE(st.Log().WaitText("\"connectionStatus\":1}]"), 0) << st.Log().All();
    EXPECT_TRUE(pipe.WaitFor(kStatus1, 1)) << pipe.Data();
    return pipe.Count(kStatus1);
}

// The two transports of the link: plain websocket, and TLS with the test CA as the station runs it.
struct Transport {
    const char* name;
    bool tls;
};
const Transport kTransports[] = {{"ws", false}, {"wss", true}};

// Starts the CSMS and the broker over `t` (intervals divided by `divisor`, `set` on top of the
// link's keys) and opens the OCPP client's pipes; returns once the link's status message has come.
void StartLink(const Transport& t, int divisor, std::map<std::string, std::string> set, Csms& csms, Station& st,
               PipeClient& pipe) {
    std::vector<std::string> options;
    if (t.tls) {
        options = {"--cert", g_certs + "/good.crt", "--key", g_certs + "/good.key"};
        (void)!system(("cp " + g_certs + "/ca.crt " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
        set["ssl_on"] = "1";
    }
    ASSERT_TRUE(csms.Start(options));
    st.Config(LinkConfig(csms.Port(), set));
    ASSERT_TRUE(st.Start(divisor));
    ASSERT_TRUE(pipe.Open(st.Root()));
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << st.Log().All();
    SettledStatus1(st, pipe);
}

// A DataTransfer CALL one byte longer than the longest message carried.
std::string JustTooLong() {
    const std::string head = "[2,\"huge\",\"DataTransfer\",{\"data\":\"", tail = "\"}]";
    return head + std::string(kMaxMessageBytes + 1 - head.size() - tail.size(), 'h') + tail;
}

// The last lines of the broker's log, for a failure's message.
std::string LogTail(Child& log, size_t lines = 40) {
    const std::vector<std::string> all = log.Lines();
    std::string tail;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) tail += all[i] + "\n";
    return tail;
}

TEST_F(DunvikE2E, PlainLinkCarriesMessagesBothWaysAndTellsTheStatus) {
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    Station st;
    st.Config(LinkConfig(csms.Port(), {{"password", "secret"}}));
    ASSERT_TRUE(st.Start(10));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root())) << st.Log().All();

    // The opening handshake: path, subprotocol, Authorization.
    Csms::Event connect;
    ASSERT_TRUE(csms.WaitEvent("connect", 0, &connect)) << st.Log().All();
    EXPECT_EQ(connect.fields["path"], "/ocpp/CP001");
    EXPECT_EQ(connect.fields["subprotocol"], "ocpp1.6");
    EXPECT_EQ(connect.fields["authorization"], "Basic Q1AwMDE6c2VjcmV0");
    EXPECT_EQ(connect.fields["host"], "localhost:" + std::to_string(csms.Port()));
    EXPECT_GE(st.Log().WaitText("Basic authorization over an unencrypted connection"), 0);

    // The pipes: FIFOs without access for others.
    for (const char* p : {"/tmp/cpio_in", "/tmp/cpio_out"}) {
        struct stat s{};
        ASSERT_EQ(lstat(st.Path(p).c_str(), &s), 0);
        EXPECT_TRUE(S_ISFIFO(s.st_mode)) << p;
        EXPECT_EQ(s.st_mode & 0007, 0u) << p;
    }

    // Status query, also with bytes after the 16 letters; it never reaches the CSMS.
    int status1 = SettledStatus1(st, pipe);
    ASSERT_TRUE(pipe.Write("GetConnectStatus"));
    EXPECT_TRUE(pipe.WaitFor(kStatus1, ++status1)) << pipe.Data();
    ASSERT_TRUE(pipe.Write("GetConnectStatus and more"));
    EXPECT_TRUE(pipe.WaitFor(kStatus1, ++status1)) << pipe.Data();

    // CSMS to station, unchanged; an authorization key is carried but not logged.
    const std::string reset = R"([2,"100","Reset",{"type":"Soft"}])";
    csms.Send(reset);
    EXPECT_TRUE(pipe.WaitFor(reset));
    const std::string change = R"([2,"101","ChangeConfiguration",{"key":"AuthorizationKey","value":"DEADBEEF0011"}])";
    csms.Send(change);
    EXPECT_TRUE(pipe.WaitFor(change));

    // Station to CSMS; a NUL ends the message.
    const std::string answer = R"([3,"100",{"status":"Accepted"}])";
    ASSERT_TRUE(pipe.Write(answer));
    Csms::Event recv;
    ASSERT_TRUE(csms.WaitEvent("recv", 0, &recv));
    EXPECT_EQ(recv.fields["text"], answer);
    ASSERT_TRUE(pipe.Write(std::string("abc\0def", 7)));
    ASSERT_TRUE(csms.WaitEvent("recv", 1, &recv));
    EXPECT_EQ(recv.fields["text"], "abc");

    // A read takes at most 10240 bytes: exactly that much is one message, more is split.
    const std::string full(10240, 'x');
    ASSERT_TRUE(pipe.Write(full));
    ASSERT_TRUE(csms.WaitEvent("recv", 2, &recv));
    EXPECT_EQ(recv.fields["text"], full);
    ASSERT_TRUE(pipe.Write(std::string(10240, 'y') + "zz"));
    ASSERT_TRUE(csms.WaitEvent("recv", 4, &recv));
    EXPECT_EQ(recv.fields["text"], "zz");

    // The OCPP client closes its writer and comes back: nothing is lost.
    pipe.CloseWriter();
    const int out = open(st.Path("/tmp/cpio_out").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    const std::string again = R"([2,"5","Heartbeat",{}])";
    ASSERT_EQ(write(out, again.data(), again.size()), static_cast<ssize_t>(again.size()));
    ASSERT_TRUE(csms.WaitEvent("recv", 5, &recv));
    EXPECT_EQ(recv.fields["text"], again);

    // The CSMS closes: one status 0, reconnection, one status 1.
    csms.Close();
    EXPECT_TRUE(pipe.WaitFor(kStatus0, 1)) << pipe.Data();
    ASSERT_TRUE(csms.WaitEvent("connect", 1, nullptr)) << st.Log().All();
    EXPECT_TRUE(pipe.WaitFor(kStatus1, ++status1)) << pipe.Data();

    // The CSMS goes away: status 0, and a message of the OCPP client is refused with a log line.
    csms.Stop();
    EXPECT_TRUE(pipe.WaitFor(kStatus0, 2)) << pipe.Data();
    const std::string lost = R"([2,"6","Heartbeat",{}])";
    ASSERT_EQ(write(out, lost.data(), lost.size()), static_cast<ssize_t>(lost.size()));
    EXPECT_GE(st.Log().WaitText("message refused while disconnected"), 0) << st.Log().All();
    close(out);

    const std::vector<std::string> got = csms.Received();
    EXPECT_EQ(got.size(), 6u);  // no status query went up
    EXPECT_EQ(st.Log().All().find("DEADBEEF0011"), std::string::npos);
    EXPECT_NE(st.Log().All().find(R"("key":"AuthorizationKey","value":"****")"), std::string::npos);
    EXPECT_EQ(st.Log().All().find("secret"), std::string::npos);
}

TEST_F(DunvikE2E, ReconnectsEveryIntervalAndPausesAfterTwentyTwoErrors) {
    const int divisor = 5;  // 600 ms between requests, 1000 ms pause
    const int64_t reconnectMs = DunvikTimings{}.reconnectMs / divisor, pauseMs = DunvikTimings{}.errorPauseMs / divisor;
    Station st;
    const int port = ClosedPort();
    st.Config(LinkConfig(port));
    ASSERT_TRUE(st.Start(divisor));
    const std::string error = "Connect with server error";
    // Each line says what happened, not the library's bare "Unable to connect".
    const std::string refused = "Connect with server error:the CSMS localhost:" + std::to_string(port) +
                                " refused the TCP connection (Connection refused)";
    std::vector<int> at;
    for (int n = 0; n < 23; ++n) {
        const int i = st.Log().WaitText(error, at.empty() ? 0 : static_cast<size_t>(at.back()) + 1);
        ASSERT_GE(i, 0) << "error " << n + 1 << "\n" << st.Log().All();
        EXPECT_NE(st.Log().Lines()[static_cast<size_t>(i)].find(refused), std::string::npos)
            << refused << "\n" << st.Log().Lines()[static_cast<size_t>(i)];
        at.push_back(i);
    }
    // Exactly one pause, right after the 22nd error.
    const int pause = st.Log().WaitText("22 connection errors: pausing");
    ASSERT_GE(pause, 0);
    EXPECT_GT(pause, at[21]);
    EXPECT_LT(pause, at[22]);
    EXPECT_EQ(st.Log().Count("22 connection errors: pausing"), 1);
    // Lower bounds only (a loaded machine may only stretch the intervals); slack for the reader.
    EXPECT_GE(st.Log().LineTime(at[21]) - st.Log().LineTime(at[0]), 21 * reconnectMs - 1500);
    EXPECT_GE(st.Log().LineTime(at[22]) - st.Log().LineTime(pause), pauseMs + reconnectMs - 500);
}

struct TlsCase {
    const char* name;
    const char* serverCert;
    int sslOn;
    int acceptSelfSign;
    bool caInExternalDir;
    bool requireClientCert;
    bool connects;
    const char* reason;  // of a refusal, as OpenSSL names the verification result
};

TEST_F(DunvikE2E, TlsChecksTheServerCertificateAsTheBitsSay) {
    const TlsCase cases[] = {
        {"valid", "good", 1, 0, false, true, true, ""},
        {"valid, CA from external_ca_dir", "good", 1, 0, true, false, true, ""},
        {"self-signed refused", "selfsigned", 1, 0, false, false, false, "self-signed certificate"},
        {"self-signed, bit 1 without accept_self_sign", "selfsigned", 3, 0, false, false, false, "self-signed certificate"},
        {"self-signed, bit 1 with accept_self_sign", "selfsigned", 3, 1, false, false, true, ""},
        {"wrong CA refused", "wrongca", 1, 0, false, false, false, "unable to get local issuer certificate"},
        {"wrong host refused", "wronghost", 1, 0, false, false, false, "hostname mismatch"},
        {"wrong host, self-signed bit does not help", "wronghost", 3, 1, false, false, false, "hostname mismatch"},
        {"wrong host, bit 2", "wronghost", 5, 0, false, false, true, ""},
        {"expired refused", "expired", 1, 0, false, false, false, "certificate has expired"},
        {"expired refused with every bit", "expired", 7, 1, false, false, false, "certificate has expired"},
        {"expired self-signed refused with every bit", "selfexpired", 7, 1, false, false, false,
         "certificate has expired"},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Csms csms;
        std::vector<std::string> opts = {"--cert", Cert(std::string(c.serverCert) + ".crt"), "--key",
                                         Cert(std::string(c.serverCert) + ".key")};
        if (c.requireClientCert) {
            opts.push_back("--client-ca");
            opts.push_back(Cert("ca.crt"));
        }
        ASSERT_TRUE(csms.Start(opts));
        Station st;
        std::map<std::string, std::string> extra = {{"ssl_on", std::to_string(c.sslOn)},
                                                    {"accept_self_sign", std::to_string(c.acceptSelfSign)}};
        if (c.caInExternalDir) {
            (void)!system(("mkdir -p " + st.Path("/ext") + " && cp " + Cert("ca.crt") + " " + st.Path("/ext/test-ca.pem")).c_str());
            extra["external_ca_dir"] = st.Path("/ext");
        } else {
            (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
        }
        (void)!system(("cp " + Cert("client.crt") + " " + st.Path("/etc/ssl/certs/client/cert.crt") + " && cp " +
                       Cert("client.key") + " " + st.Path("/etc/ssl/certs/client/cert.key")).c_str());
        st.Config(LinkConfig(csms.Port(), extra));
        ASSERT_TRUE(st.Start(10));
        if (c.connects) {
            Csms::Event connect;
            ASSERT_TRUE(csms.WaitEvent("connect", 0, &connect)) << st.Log().All();
            EXPECT_EQ(connect.fields["path"], "/ocpp/CP001");
            if (c.requireClientCert) {
                EXPECT_NE(connect.fields["peercert"].find("CP001"), std::string::npos);
            }
            EXPECT_GE(st.Log().WaitText("Connect with server success."), 0);
        } else {
            // Three failed handshakes in a row, none of them accepted.
            int from = 0;
            for (int n = 0; n < 3; ++n) {
                const int i = st.Log().WaitText("Connect with server error", static_cast<size_t>(from));
                ASSERT_GE(i, 0) << st.Log().All();
                from = i + 1;
            }
            EXPECT_EQ(csms.CountEvents("connect"), 0);
            EXPECT_EQ(st.Log().Count("Connect with server success."), 0) << st.Log().All();
            // Each refusal says why, with the CSMS host, as OpenSSL names the result.
            const std::string reason = std::string("Connect with server error:TLS: the certificate of the CSMS localhost "
                                                   "is refused: ") + c.reason + " (certificate depth 0)";
            EXPECT_GE(st.Log().Count(reason), 3) << reason << "\n" << st.Log().All().substr(0, 4000);
        }
        struct stat s{};
        EXPECT_EQ(lstat(st.Path("/tmp/CSMSRootCA.crt").c_str(), &s), 0);
    }
}

// The CA bundle as the link's context reads it, changed while the broker runs. A bundle that gives
// nothing to trust is named in one line with the reason, once until it changes again, and the
// attempts go on; once the bundle is good again the link comes back at the next attempt. A bundle
// rewritten in place with its size and modification time set back (touch -r) is noticed too.
TEST_F(DunvikE2E, CaBundleThatBreaksOrChangesInPlaceIsNamedAndNoticed) {
    Csms csms;
    ASSERT_TRUE(csms.Start({"--cert", Cert("good.crt"), "--key", Cert("good.key")}));
    Station st;
    (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
    st.Config(LinkConfig(csms.Port(), {{"ssl_on", "1"}}));
    ASSERT_TRUE(st.Start(10));
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << LogTail(st.Log());
    const std::string bundle = st.Path("/tmp/CSMSRootCA.crt");
    const std::string ca = common_test::ReadFile(Cert("ca.crt"));
    const std::string other = common_test::ReadFile(Cert("otherca.crt"));
    // Both CAs padded to one size (PEM ignores what stands between blocks).
    const size_t size = std::max(ca.size(), other.size()) + 16;
    const std::string caPadded = ca + std::string(size - ca.size(), '\n');
    const std::string otherPadded = other + std::string(size - other.size(), '\n');
    const auto replace = [&](const std::string& text) {
        rmdir(bundle.c_str());
        common_test::WriteFile(bundle + ".new", text);
        ASSERT_EQ(rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    };

    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* why;  // the reason named, or null: no line (a valid bundle of another CA)
        std::function<void()> mend;
    };
    const std::function<void()> good = [&] { replace(ca); };
    const Case cases[] = {
        {"garbage", [&] { replace(std::string(3000, 'g') + "\n"); }, "it holds no PEM certificate", good},
        {"empty", [&] { replace(""); }, "it is empty", good},
        {"half a PEM block", [&] { replace(ca.substr(0, ca.size() / 2)); }, "its PEM text is broken (", good},
        {"a folder", [&] { unlink(bundle.c_str()); mkdir(bundle.c_str(), 0755); }, "it is a folder", good},
        {"missing", [&] { unlink(bundle.c_str()); }, "it is missing", good},
        {"another CA, then the right one in place with size and times set back", [&] { replace(otherPadded); }, nullptr,
         [&] {
             struct stat before{};
             ASSERT_EQ(stat(bundle.c_str(), &before), 0);
             const int fd = open(bundle.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, caPadded.data(), caPadded.size()), static_cast<ssize_t>(caPadded.size()));
             close(fd);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
             struct stat after{};
             ASSERT_EQ(stat(bundle.c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
         }},
    };
    int links = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = st.Log().LineCount();
        c.breakIt();
        csms.Close();
        // Three refused attempts after the change.
        size_t next = from;
        for (int n = 0; n < 3; ++n) {
            const int i = st.Log().WaitText("Connect with server error:TLS: the certificate of the CSMS", next);
            ASSERT_GE(i, 0) << LogTail(st.Log());
            next = static_cast<size_t>(i) + 1;
        }
        int named = 0;
        const std::vector<std::string> lines = st.Log().Lines();
        for (size_t i = from; i < lines.size(); ++i) named += lines[i].find("the CA bundle " + bundle + " cannot be used") != std::string::npos;
        if (c.why != nullptr) {
            EXPECT_EQ(named, 1) << LogTail(st.Log());
            EXPECT_GE(st.Log().WaitText(std::string("cannot be used: ") + c.why, from), 0) << LogTail(st.Log());
        } else {
            EXPECT_EQ(named, 0) << LogTail(st.Log());
        }
        c.mend();
        ASSERT_TRUE(csms.WaitEvent("connect", links, nullptr)) << LogTail(st.Log());
        ++links;
    }
}

// A CSMS that asks for a client certificate and gets none refuses the station with a TLS alert
// (openssl s_server plays it: it sends the alert, as CSMSs do); the broker's line names the alert.
TEST_F(DunvikE2E, RefusalByTheCsmsNamesTheAlertItSent) {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    Child server;
    ASSERT_TRUE(server.Start({"/usr/bin/openssl", "s_server", "-accept", "0", "-cert", Cert("good.crt"), "-key",
                              Cert("good.key"), "-CAfile", Cert("ca.crt"), "-Verify", "1"},
                             {}, true));
    // Generous: on a machine busy with builds its start has taken more than 30 s.
    const int at = server.WaitText("ACCEPT ", 0, 4 * kWaitMs);
    ASSERT_GE(at, 0) << server.All();
    const std::string accept = server.Lines()[static_cast<size_t>(at)];
    const int port = std::stoi(accept.substr(accept.rfind(':') + 1));
    Station st;
    (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
    st.Config(LinkConfig(port, {{"ssl_on", "1"}}));
    ASSERT_TRUE(st.Start(10));
    const std::string refused =
        "Connect with server error:TLS: the CSMS localhost refused the connection with the alert \"certificate required\"";
    ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
        int n = 0;
        for (const std::string& l : lines) n += l.find(refused) != std::string::npos;
        return n >= 3;
    })) << server.All() << st.Log().All().substr(0, 5000);
    EXPECT_EQ(st.Log().Count("Connect with server success."), 0);
}

TEST_F(DunvikE2E, FirstConnectionGivesUpAfterOneHundredRequests) {
    if (system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "unshare -n is not available";
    Station st;
    // A name that cannot be resolved: in a network namespace of its own no query leaves the machine.
    st.Config(LinkConfig(443, {{"url", "csms.invalid"}}));
    ASSERT_TRUE(st.Start(100, {"/usr/bin/unshare", "-n"}));
    // 100 requests, each one a context's work: a loaded machine (or a sanitizer build) is slow here.
    EXPECT_EQ(st.Log().WaitExit(10 * kWaitMs), 255) << st.Log().All();
    EXPECT_EQ(st.Log().Count(" of 100 refused"), 100);
    EXPECT_GE(st.Log().WaitText("connection request 100 of 100 refused"), 0);
    // Each refusal says why, with the name (the library only tells its standard error).
    EXPECT_EQ(st.Log().Count("Connect with server error:the CSMS host name csms.invalid did not resolve ("), 100)
        << LogTail(st.Log());
    EXPECT_NE(access(st.Path("/tmp/cpio_in").c_str(), F_OK), 0);
}

TEST_F(DunvikE2E, IdleOrRefusedSettings) {
    struct Case {
        const char* name;
        std::string ini;
        bool exits;          // ends with -1, else stays idle
        const char* line;    // log line that says why
    } cases[] = {
        {"port 0", LinkConfig(0), false, "Not set url | port | cpid"},
        {"empty cpid", LinkConfig(80, {{"cpid", ""}}), false, "Not set url | port | cpid"},
        {"long path", LinkConfig(80, {{"cpid", std::string(150, 'c')}}), true, "websocket path is too long"},
        // A line longer than the file's reader takes is a refused setting, as a number that is none.
        {"url line too long", "[connection]\nurl = " + std::string(300, 'u') + "\nport = 80\ncpid = CP\n", true,
         "/ubi/conf/ocpp/config.ini: line 2 (key \"url\") is longer than 200 characters with its line end: refused"},
        {"port line too long", "[connection]\nurl = localhost\nport = " + std::string(300, '0') + "80\ncpid = CP\n", true,
         "/ubi/conf/ocpp/config.ini: line 3 (key \"port\") is longer than 200 characters"},
        {"cpid line too long", "[connection]\nurl = localhost\nport = 80\ncpid = " + std::string(300, 'c') + "\n", true,
         "/ubi/conf/ocpp/config.ini: line 4 (key \"cpid\") is longer than 200 characters"},
        {"long credentials", LinkConfig(80, {{"password", std::string(150, 'p')}, {"cpid", std::string(120, 'c')}}),
         true, "cpid and password are too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station st;
        st.Config(c.ini);
        ASSERT_TRUE(st.Start(10));
        if (c.exits) {
            EXPECT_EQ(st.Log().WaitExit(), 255) << st.Log().All();
            if (*c.line != '\0') {
                EXPECT_GE(st.Log().WaitText(c.line), 0) << st.Log().All();
            }
            if (std::string(c.name).find("line too long") != std::string::npos) {
                EXPECT_GE(st.Log().WaitText("1 setting(s) refused, not started"), 0) << st.Log().All();
            }
        } else {
            EXPECT_GE(st.Log().WaitText(c.line), 0) << st.Log().All();
        }
        EXPECT_NE(access(st.Path("/tmp/cpio_in").c_str(), F_OK), 0);
    }
}

TEST_F(DunvikE2E, PipesAreNeverOpenedThroughSomethingElse) {
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"symbolic link", true}, {"regular file", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station st;
        const std::string target = st.Path("/target");
        common_test::WriteFile(target, "KEEP");
        if (c.link) {
            ASSERT_EQ(symlink(target.c_str(), st.Path("/tmp/cpio_in").c_str()), 0);
        } else {
            common_test::WriteFile(st.Path("/tmp/cpio_in"), "KEEP");
        }
        st.Config(LinkConfig(ClosedPort()));
        ASSERT_TRUE(st.Start(10));
        EXPECT_EQ(st.Log().WaitExit(), 1) << st.Log().All();
        EXPECT_GE(st.Log().WaitText("Fail to mkfifo"), 0);
        EXPECT_EQ(common_test::ReadFile(target), "KEEP");
    }
}

TEST_F(DunvikE2E, InjectorListensOnLoopbackAfterSigusr1) {
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    Station st;
    st.Config(LinkConfig(csms.Port()));
    ASSERT_TRUE(st.Start(10));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root()));
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr));

    kill(st.Log().Pid(), SIGUSR1);
    const int waiting = st.Log().WaitText("waiting for client to connect...");
    ASSERT_GE(waiting, 0) << st.Log().All();
    // Bound to 127.0.0.1:8765 only (0100007F:223D in the kernel's table, state 0A listening).
    const std::string tcp = common_test::ReadFile("/proc/net/tcp");
    EXPECT_NE(tcp.find("0100007F:223D 00000000:0000 0A"), std::string::npos) << tcp;
    EXPECT_EQ(tcp.find("00000000:223D 00000000:0000 0A"), std::string::npos);

    for (int round = 0; round < 2; ++round) {
        if (round == 1) kill(st.Log().Pid(), SIGUSR1);  // running already: starts nothing
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8765);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        const std::string text = "[2,\"inj" + std::to_string(round) + "\",\"TriggerMessage\",{}]";
        ASSERT_EQ(send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        EXPECT_TRUE(pipe.WaitFor(text)) << pipe.Data();
        close(s);
        EXPECT_TRUE(st.Log().WaitText("Client request completed.", 0) >= 0);
        EXPECT_GE(st.Log().WaitLine([&](const std::string& l) { return l.find("Client request completed.") != std::string::npos; }), 0);
    }
    EXPECT_EQ(st.Log().Count("Tester exited"), 0) << st.Log().All();
    EXPECT_EQ(csms.CountEvents("recv"), 0);
}

// A SIGUSR1 opens the injector whatever the link does meanwhile: while every attempt fails, while
// the first connection requests are refused at once, before the OCPP client has opened its pipes,
// and with no link configured. What a client sends waits for the OCPP client's pipe once the
// pipes are opened.
TEST_F(DunvikE2E, Sigusr1StartsTheInjectorWhateverTheLinkDoes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> set;  // on top of a link to a port where nothing listens
        const char* running;                      // a log line that shows the broker got that far
        bool pipes;                               // the pipes are opened meanwhile
    };
    const Case cases[] = {
        {"refused TCP connection", {}, "Connect with server error", true},
        {"host name that does not resolve", {{"url", "csms.invalid"}}, "connection request 1 of", false},
        {"no link", {{"cpid", ""}}, "Not set url | port | cpid", false},
    };
    // An address of its own: another test's injector may still hold 127.0.0.1:8765.
    const char* const address = "127.0.0.3";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> set = c.set;
        set["test_injector_address"] = address;
        Station st;
        st.Config(LinkConfig(ClosedPort(), set));
        ASSERT_TRUE(st.Start(10));
        ASSERT_GE(st.Log().WaitText(c.running, 0, 60000), 0) << LogTail(st.Log());

        kill(st.Log().Pid(), SIGUSR1);
        ASSERT_GE(st.Log().WaitText("waiting for client to connect..."), 0) << LogTail(st.Log());
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8765);
        inet_pton(AF_INET, address, &a.sin_addr);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
        const std::string text = "[2,\"inj\",\"TriggerMessage\",{}]";
        ASSERT_EQ(send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        EXPECT_GE(st.Log().WaitText(text), 0) << LogTail(st.Log());
        close(s);
        EXPECT_GE(st.Log().WaitText("Client request completed."), 0) << LogTail(st.Log());
        if (c.pipes) {
            PipeClient pipe;
            ASSERT_TRUE(pipe.Open(st.Root(), 60000)) << LogTail(st.Log());
            EXPECT_TRUE(pipe.WaitFor(text)) << pipe.Data();
        }
        EXPECT_EQ(st.Log().Count("Tester exited"), 0) << LogTail(st.Log());
    }
}

// A signal that ends the broker leaves one line that names it and the process that sent it; the
// broker still ends by that signal.
TEST_F(DunvikE2E, EndBySignalLeavesALineNamingTheSender) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& sig : signals) {
        SCOPED_TRACE(sig.second);
        Station st;
        st.Config(LinkConfig(ClosedPort(), {{"cpid", ""}}));
        ASSERT_TRUE(st.Start(10));
        ASSERT_GE(st.Log().WaitText("Not set url | port | cpid"), 0) << LogTail(st.Log());
        ASSERT_EQ(kill(st.Log().Pid(), sig.first), 0);
        const std::string line = "Dunvik ends: signal " + std::to_string(sig.first) + " (" + sig.second +
                                 ") from process " + std::to_string(getpid()) + "[main.cpp:";
        EXPECT_GE(st.Log().WaitText(line), 0) << LogTail(st.Log());
        EXPECT_EQ(st.Log().WaitExit(), -1) << "ended by the signal, not with a status";
        EXPECT_EQ(st.Log().Pid(), -1) << "still runs";
        EXPECT_EQ(st.Log().Count("Dunvik ends: signal"), 1);
    }
}

TEST_F(DunvikE2E, MessagesQueuedBeforeTheHandshakeAllGoOut) {
    Csms csms;
    ASSERT_TRUE(csms.Start({"--hold-ms", "3000"}));
    Station st;
    st.Config(LinkConfig(csms.Port()));
    ASSERT_TRUE(st.Start(20));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root()));
    ASSERT_TRUE(csms.WaitEvent("hold", 0, nullptr));
    // The status is still unknown: messages are accepted and queued, one read each.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pipe.Write("[2,\"q" + std::to_string(i) + "\",\"Heartbeat\",{}]"));
        ASSERT_GE(st.Log().WaitLine([&](const std::string& l) {
            return l.find("[ws push]:[2,\"q" + std::to_string(i)) != std::string::npos;
        }), 0) << st.Log().All();
    }
    ASSERT_EQ(csms.CountEvents("connect"), 0) << "the handshake was not held long enough";
    // One writable callback per connection: all three leave without a further message.
    ASSERT_TRUE(csms.WaitEvent("recv", 2, nullptr)) << st.Log().All();
    const std::vector<std::string> got = csms.Received();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], "[2,\"q" + std::to_string(i) + "\",\"Heartbeat\",{}]");
}

TEST_F(DunvikE2E, SoakOfOrderedMessagesBothWays) {
    Csms csms;
    ASSERT_TRUE(csms.Start({"--reply", "--cert", Cert("good.crt"), "--key", Cert("good.key")}));
    Station st;
    (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
    st.Config(LinkConfig(csms.Port(), {{"ssl_on", "1"}}));
    ASSERT_TRUE(st.Start(20));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root()));
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << st.Log().All();

    const int kDown = 400, kUp = 100;
    csms.Burst(kDown, "c");
    for (int i = 0; i < kUp; ++i) {
        ASSERT_TRUE(pipe.Write("[2,\"s" + std::to_string(i) + "\",\"Heartbeat\",{}]"));
        ASSERT_TRUE(csms.WaitEvent("recv", i, nullptr)) << "message " << i << "\n" << st.Log().All();
    }
    ASSERT_TRUE(pipe.WaitFor("[3,\"s" + std::to_string(kUp - 1) + "\",{}]"));
    ASSERT_TRUE(pipe.WaitFor("[2,\"c" + std::to_string(kDown - 1) + "\""));

    const std::vector<std::string> up = csms.Received();
    ASSERT_EQ(up.size(), static_cast<size_t>(kUp));
    for (int i = 0; i < kUp; ++i) EXPECT_EQ(up[i], "[2,\"s" + std::to_string(i) + "\",\"Heartbeat\",{}]");

    const std::string data = pipe.Data();
    const std::vector<int> down = Numbers(data, "[2,\"c", "\",\"DataTransfer\"");
    const std::vector<int> replies = Numbers(data, "[3,\"s", "\",{}]");
    ASSERT_EQ(down.size(), static_cast<size_t>(kDown));
    ASSERT_EQ(replies.size(), static_cast<size_t>(kUp));
    for (int i = 0; i < kDown; ++i) EXPECT_EQ(down[i], i);
    for (int i = 0; i < kUp; ++i) EXPECT_EQ(replies[i], i);
}

// A hand-made websocket text frame with a mask, which a server must never send (RFC 6455 5.1).
std::string MaskedTextFrame(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | text.size());
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return f;
}

// A link that ends in any way is made again after the reconnection interval, not later.
TEST_F(DunvikE2E, EveryWayTheLinkEndsReconnectsAfterTheInterval) {
    const int divisor = 10;
    const int64_t reconnectMs = DunvikTimings{}.reconnectMs / divisor;
    struct Case {
        const char* name;
        std::function<void(Csms&)> end;
        const char* line;  // the broker's log line of the drop
    };
    const std::string masked = R"([2,"m1","Reset",{"type":"Hard"}])";
    const Case cases[] = {
        {"the CSMS closes", [](Csms& c) { c.Close(); }, "LWS_CALLBACK_CLOSED"},
        // Pings go unanswered: with a 1 s ping interval the link is dropped 2 s + 1 s later.
        {"ping time-out", [](Csms& c) { c.Process().WriteLine("mute"); }, "LWS_CALLBACK_CLOSED"},
        {"a masked frame from the server",
         [&](Csms& c) { c.Process().WriteLine("raw " + Hex(MaskedTextFrame(masked))); }, "LWS_CALLBACK_CLOSED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Csms csms;
        ASSERT_TRUE(csms.Start({}));
        Station st;
        st.Config(LinkConfig(csms.Port(), {{"ws_ping_pong_interval", "1"}}));
        ASSERT_TRUE(st.Start(divisor));
        PipeClient pipe;
        ASSERT_TRUE(pipe.Open(st.Root()));
        ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << st.Log().All();
        ASSERT_GE(st.Log().WaitText("Connect with server success."), 0);
        const size_t before = st.Log().Lines().size();
        c.end(csms);
        const int drop = st.Log().WaitText(c.line, before);
        ASSERT_GE(drop, 0) << st.Log().All();
        EXPECT_TRUE(pipe.WaitFor(kStatus0)) << pipe.Data();
        ASSERT_TRUE(csms.WaitEvent("connect", 1, nullptr)) << st.Log().All();
        // The new connection's event line, seen by the test as the CSMS prints it.
        int connectLine = -1, seen = 0;
        const std::vector<std::string> lines = csms.Process().Lines();
        for (size_t i = 0; i < lines.size() && connectLine < 0; ++i) {
            if (Csms::Parse(lines[i]).name == "connect" && seen++ == 1) connectLine = static_cast<int>(i);
        }
        const int64_t after = csms.Process().LineTime(static_cast<size_t>(connectLine)) - st.Log().LineTime(static_cast<size_t>(drop));
        EXPECT_GE(after, reconnectMs - 100) << "reconnected before the interval";
        // Late by no more than one step of the library and a loaded machine's delay (a link left
        // to the library's next timer comes many seconds late).
        EXPECT_LT(after, reconnectMs + 5000) << st.Log().All();
        EXPECT_EQ(pipe.Data().find(masked), std::string::npos);
        if (std::string(c.name) == "a masked frame from the server") {
            EXPECT_GE(st.Log().WaitText("masked frame from the server"), 0) << st.Log().All();
        }
    }
}

// A CSMS that misbehaves during the opening handshake, or stops while the link is up: every
// connection attempt of the broker ends, as a connection error that says why, and a new one
// follows; once the CSMS behaves again the link is made and carries messages. The OCPP client
// sees one status 0 and one status 1.
struct Misbehaviour {
    const char* name;
    const char* mode;  // csms_peer.py's mode; null: the CSMS process is stopped (SIGSTOP)
    // Each "Connect with server error:" line while it misbehaves holds one of these.
    std::vector<std::string> reasonsWs, reasonsTls;
};
// The broker's deadline (10 s at the tests' divisor) ends a wait, not the library's time-outs.
const std::string kNoAnswer = "did not answer the websocket upgrade request within 10 s";
const std::string kClosed = "closed the connection before it answered the websocket upgrade request";
const Misbehaviour kMisbehaviours[] = {
    {"NeverAnswersTheUpgrade", "silent", {kNoAnswer}, {kNoAnswer}},
    {"AnswersHttp401", "401", {"answered the websocket upgrade request with HTTP 401"},
     {"answered the websocket upgrade request with HTTP 401"}},
    {"AnswersHttp404", "404", {"answered the websocket upgrade request with HTTP 404"},
     {"answered the websocket upgrade request with HTTP 404"}},
    {"AnswersHttp500", "500", {"answered the websocket upgrade request with HTTP 500"},
     {"answered the websocket upgrade request with HTTP 500"}},
    {"ClosesDuringTheUpgrade", "drop", {kClosed}, {kClosed}},
    // The kernel still takes the TCP connection of a stopped process; nothing more comes.
    {"IsStopped", nullptr, {kNoAnswer}, {"did not complete the TLS handshake within 10 s"}},
};

struct MisbehaviourRow {
    const Misbehaviour* csms;
    const Transport* transport;
    bool atStart;  // from the first request on; else for the reconnection after the link was up
};

std::vector<MisbehaviourRow> MisbehaviourRows() {
    std::vector<MisbehaviourRow> rows;
    for (const Misbehaviour& m : kMisbehaviours) {
        for (const Transport& t : kTransports) {
            for (bool atStart : {true, false}) rows.push_back({&m, &t, atStart});
        }
    }
    return rows;
}

void PrintTo(const MisbehaviourRow& row, std::ostream* os) {
    *os << row.csms->name << " over " << row.transport->name << (row.atStart ? " at start" : " on reconnection");
}

class DunvikMisbehavingCsms : public DunvikE2E, public ::testing::WithParamInterface<MisbehaviourRow> {};

TEST_P(DunvikMisbehavingCsms, EveryAttemptEndsInAnErrorAndTheLinkComesBack) {
    const MisbehaviourRow& row = GetParam();
    const bool stop = row.csms->mode == nullptr;
    const std::vector<std::string>& reasons = row.transport->tls ? row.csms->reasonsTls : row.csms->reasonsWs;
    constexpr int kDivisor = 10;
    Csms csms;
    Station st;
    PipeClient pipe;
    size_t from = 0;   // the broker's log from the misbehaviour on
    size_t piped = 0;  // the pipe from the misbehaviour on
    if (row.atStart) {
        std::vector<std::string> options;
        if (row.transport->tls) {
            options = {"--cert", Cert("good.crt"), "--key", Cert("good.key")};
            (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
        }
        // Every handshake is held until the OCPP client has its pipe, so that the first error
        // comes while it reads.
        if (!stop) options.insert(options.end(), {"--mode", row.csms->mode, "--gated"});
        ASSERT_TRUE(csms.Start(options));
        if (stop) {
            ASSERT_EQ(kill(csms.Process().Pid(), SIGSTOP), 0);
        }
        st.Config(LinkConfig(csms.Port(), {{"ssl_on", row.transport->tls ? "1" : "0"}}));
        ASSERT_TRUE(st.Start(kDivisor));
        ASSERT_TRUE(pipe.Open(st.Root())) << st.Log().All();
        ASSERT_GE(st.Log().WaitText("open  fdIn for write success."), 0) << st.Log().All();
        if (!stop) csms.Process().WriteLine("release");
    } else {
        // Pings every second: a stopped CSMS drops the link 2 s + 1 s (the test clock's slack) later.
        StartLink(*row.transport, kDivisor, {{"ws_ping_pong_interval", "1"}}, csms, st, pipe);
        if (HasFatalFailure()) return;
        from = st.Log().LineCount();
        piped = pipe.Size();
        if (stop) {
            ASSERT_EQ(kill(csms.Process().Pid(), SIGSTOP), 0);
            ASSERT_GE(st.Log().WaitText("LWS_CALLBACK_CLOSED", from), 0) << "no ping time-out\n" << LogTail(st.Log());
        } else {
            csms.Process().WriteLine(std::string("mode ") + row.csms->mode);
            csms.Close();
        }
    }
    const int connectsBefore = row.atStart ? 0 : 1;  // a handshake that fails prints no "connect"
    // Two connection errors in a row, each with its reason: an attempt ended, and another one.
    const std::string error = "Connect with server error:";
    for (int n = 0; n < 2; ++n) {
        // A stopped or silent CSMS takes the broker's whole deadline per attempt.
        const int i = st.Log().WaitText(error, from, 3 * kWaitMs);
        ASSERT_GE(i, 0) << "error " << n + 1 << " did not come\n" << LogTail(st.Log());
        const std::string line = st.Log().Lines()[static_cast<size_t>(i)];
        EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(),
                                [&](const std::string& r) { return line.find(r) != std::string::npos; }))
            << reasons.front() << "\n" << line;
        from = static_cast<size_t>(i) + 1;
    }
    EXPECT_TRUE(pipe.WaitForAfter(piped, kStatus0)) << pipe.Data() << "\n" << LogTail(st.Log());
    const size_t healthy = st.Log().LineCount();

    // The CSMS behaves again: the link is made within the broker's deadline (and a wait of a
    // loaded machine) and carries a message of the OCPP client.
    if (stop) {
        ASSERT_EQ(kill(csms.Process().Pid(), SIGCONT), 0);
    } else {
        csms.Process().WriteLine("mode ok");
    }
    ASSERT_TRUE(csms.WaitEvent("connect", connectsBefore, nullptr, kWaitMs + 10000)) << LogTail(st.Log());
    ASSERT_GE(st.Log().WaitText("Connect with server success.", healthy), 0) << LogTail(st.Log());
    EXPECT_TRUE(pipe.WaitForAfter(piped, kStatus1)) << pipe.Data();
    const std::string hello = R"([2,"back","Heartbeat",{}])";
    ASSERT_TRUE(pipe.Write(hello));
    Csms::Event recv;
    ASSERT_TRUE(csms.WaitEvent("recv", 0, &recv)) << LogTail(st.Log());
    EXPECT_EQ(recv.fields["text"], hello);

    // One status 0 and one status 1 since the CSMS began to misbehave, in that order.
    EXPECT_EQ(pipe.DataFrom(piped), kStatus0 + kStatus1) << pipe.Data();
    EXPECT_EQ(st.Log().Count("Connect with server success."), row.atStart ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(, DunvikMisbehavingCsms, ::testing::ValuesIn(MisbehaviourRows()),
                         [](const ::testing::TestParamInfo<MisbehaviourRow>& info) {
                             return std::string(info.param.csms->name) + "_" + info.param.transport->name + "_" +
                                    (info.param.atStart ? "AtStart" : "OnReconnection");
                         });

// The broker's own deadline ends an attempt that the library still waits for, in each stage of
// the attempt, as a connection error that names the stage; the next attempt follows. The deadline
// is shortened here, but lies above the library's default time-outs (5 s), which must not end an
// attempt first.
TEST_F(DunvikE2E, OwnDeadlineEndsAnAttemptInEveryStage) {
    constexpr int kDivisor = 10;
    constexpr int64_t kDeadlineMs = 7000;
    const int64_t reconnectMs = DunvikTimings{}.reconnectMs / kDivisor;
    struct Case {
        const char* name;
        bool tls;
        const char* stage;  // csms_peer.py's mode, "stop" (SIGSTOP), or "full" (a TCP listener whose
                            // queue is full: the broker's connection is never taken)
        std::string reason;
    };
    const Case cases[] = {
        {"the upgrade is never answered", false, "silent", "did not answer the websocket upgrade request within 7 s"},
        {"the upgrade is never answered over TLS", true, "silent", "did not answer the websocket upgrade request within 7 s"},
        {"the TLS handshake never completes", true, "stop", "did not complete the TLS handshake within 7 s"},
        {"the TCP connection is never taken", false, "full", "did not accept the TCP connection within 7 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Csms csms;
        Station st;
        int port = 0;
        std::vector<int> sockets;
        if (std::string(c.stage) == "full") {
            const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
            ASSERT_EQ(listen(l, 0), 0);
            socklen_t len = sizeof(a);
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
            sockets.push_back(l);
            for (int i = 0; i < 4; ++i) {  // more than the queue takes
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                (void)!connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                sockets.push_back(s);
            }
        } else {
            std::vector<std::string> options;
            if (c.tls) {
                options = {"--cert", Cert("good.crt"), "--key", Cert("good.key")};
                (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
            }
            if (std::string(c.stage) != "stop") options.insert(options.end(), {"--mode", c.stage});
            ASSERT_TRUE(csms.Start(options));
            if (std::string(c.stage) == "stop") {
                ASSERT_EQ(kill(csms.Process().Pid(), SIGSTOP), 0);
            }
            port = csms.Port();
        }
        // The test certificate names localhost.
        st.Config(LinkConfig(port, {{"url", c.tls ? "localhost" : "127.0.0.1"}, {"ssl_on", c.tls ? "1" : "0"}}));
        ASSERT_TRUE(st.Start(kDivisor, {}, {}, {"DUNVIK_CONNECT_DEADLINE_MS=" + std::to_string(kDeadlineMs)}));
        PipeClient pipe;
        ASSERT_TRUE(pipe.Open(st.Root())) << st.Log().All();
        std::vector<int> at;
        for (int n = 0; n < 2; ++n) {
            const int i = st.Log().WaitText("Connect with server error:", at.empty() ? 0 : static_cast<size_t>(at.back()) + 1);
            ASSERT_GE(i, 0) << "error " << n + 1 << "\n" << LogTail(st.Log());
            EXPECT_NE(st.Log().Lines()[static_cast<size_t>(i)].find(c.reason), std::string::npos)
                << c.reason << "\n" << st.Log().Lines()[static_cast<size_t>(i)];
            at.push_back(i);
        }
        // A whole deadline per attempt (slack for the reader), and not the library's later time-out
        // (the deadline and 10 s) either; a loaded machine may stretch it a little.
        const int64_t apart = st.Log().LineTime(static_cast<size_t>(at[1])) - st.Log().LineTime(static_cast<size_t>(at[0]));
        EXPECT_GE(apart, kDeadlineMs + reconnectMs - 500);
        EXPECT_LT(apart, kDeadlineMs + reconnectMs + 8000);
        if (std::string(c.stage) == "stop") kill(csms.Process().Pid(), SIGCONT);
        for (int s : sockets) close(s);
    }
}

// A CSMS (or a cellular link) that is slow in one stage of the opening handshake is reached as long
// as it answers within the broker's deadline (the station's 30 s here): the library's own stage
// time-outs end no attempt before that. At start and on reconnection: the link comes up at the
// first attempt, the OCPP client gets one status 1, and its message reaches the CSMS.
struct SlowStage {
    const char* name;
    const char* command;  // csms_peer.py's command that makes the stage slow
    int ms;
    bool tlsOnly;
};
const SlowStage kSlowStages[] = {
    {"UpgradeAnswered8sLate", "hold", 8000, false},
    {"UpgradeAnswered20sLate", "hold", 20000, false},
    {"TlsHandshakeTakes8s", "tls-hold", 8000, true},
};

struct SlowRow {
    const SlowStage* stage;
    const Transport* transport;
    bool atStart;
};

std::vector<SlowRow> SlowRows() {
    std::vector<SlowRow> rows;
    for (const SlowStage& s : kSlowStages) {
        for (const Transport& t : kTransports) {
            if (s.tlsOnly && !t.tls) continue;
            for (bool atStart : {true, false}) rows.push_back({&s, &t, atStart});
        }
    }
    return rows;
}

void PrintTo(const SlowRow& row, std::ostream* os) {
    *os << row.stage->name << " over " << row.transport->name << (row.atStart ? " at start" : " on reconnection");
}

class DunvikSlowCsms : public DunvikE2E, public ::testing::WithParamInterface<SlowRow> {};

TEST_P(DunvikSlowCsms, IsReachedWithinTheDeadline) {
    const SlowRow& row = GetParam();
    constexpr int kDivisor = 10;
    const int64_t deadlineMs = DunvikTimings{}.connectDeadlineMs;
    Csms csms;
    Station st;
    PipeClient pipe;
    const std::string ms = std::to_string(row.stage->ms);
    const bool tlsHold = std::string(row.stage->command) == "tls-hold";
    // TLS behind the peer's relay, which holds nothing until it is told to.
    std::vector<std::string> options = {"--tls-hold-ms", row.atStart && tlsHold ? ms : "0"};
    if (row.atStart && !tlsHold) options.insert(options.end(), {"--hold-ms", ms});
    if (row.transport->tls) {
        options.insert(options.end(), {"--cert", Cert("good.crt"), "--key", Cert("good.key")});
        (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
    }
    ASSERT_TRUE(csms.Start(options));
    st.Config(LinkConfig(csms.Port(), {{"ssl_on", row.transport->tls ? "1" : "0"}}));
    // The intervals on the tests' clock, the deadline the station's own.
    ASSERT_TRUE(st.Start(kDivisor, {}, {}, {"DUNVIK_CONNECT_DEADLINE_MS=" + std::to_string(deadlineMs)}));
    ASSERT_TRUE(pipe.Open(st.Root())) << st.Log().All();
    size_t from = 0, piped = 0;
    int connectsBefore = 0;
    if (!row.atStart) {
        ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << st.Log().All();
        SettledStatus1(st, pipe);
        if (HasFatalFailure()) return;
        from = st.Log().LineCount();
        piped = pipe.Size();
        connectsBefore = 1;
        // The CSMS turns slow, then ends the link (its commands are taken in order).
        csms.Process().WriteLine(std::string(row.stage->command) + " " + ms);
        csms.Close();
        EXPECT_TRUE(pipe.WaitForAfter(piped, kStatus0)) << pipe.Data();
    }
    // The slow stage takes its time, then the link comes up: within the deadline and a loaded
    // machine's delay.
    ASSERT_TRUE(csms.WaitEvent("connect", connectsBefore, nullptr, deadlineMs + kWaitMs)) << LogTail(st.Log());
    ASSERT_GE(st.Log().WaitText("Connect with server success.", from), 0) << LogTail(st.Log());
    EXPECT_TRUE(pipe.WaitForAfter(piped, kStatus1)) << pipe.Data();
    const std::string hello = R"([2,"slow","Heartbeat",{}])";
    ASSERT_TRUE(pipe.Write(hello));
    Csms::Event recv;
    ASSERT_TRUE(csms.WaitEvent("recv", 0, &recv)) << LogTail(st.Log());
    EXPECT_EQ(recv.fields["text"], hello);
    // The first attempt made it: no error, one status 1 (after the one 0 of the drop).
    int errors = 0;
    const std::vector<std::string> lines = st.Log().Lines();
    for (size_t i = from; i < lines.size(); ++i) errors += lines[i].find("Connect with server error") != std::string::npos;
    EXPECT_EQ(errors, 0) << LogTail(st.Log());
    EXPECT_EQ(pipe.DataFrom(piped), row.atStart ? kStatus1 : kStatus0 + kStatus1) << pipe.Data();
}

INSTANTIATE_TEST_SUITE_P(, DunvikSlowCsms, ::testing::ValuesIn(SlowRows()),
                         [](const ::testing::TestParamInfo<SlowRow>& info) {
                             return std::string(info.param.stage->name) + "_" + info.param.transport->name + "_" +
                                    (info.param.atStart ? "AtStart" : "OnReconnection");
                         });

// A CSMS that answers the upgrade request with a redirect is not followed: the station talks only
// to the CSMS it is configured for, and its password goes nowhere else. Each attempt ends in a
// connection error that names the status and the Location, and the next follows after the interval.
struct RedirectRow {
    int status;
    bool otherPort;  // to another server's port; else to another path of the same server
    const Transport* transport;
};

std::vector<RedirectRow> RedirectRows() {
    std::vector<RedirectRow> rows;
    for (int status : {301, 302, 307, 308}) {
        for (bool otherPort : {true, false}) {
            for (const Transport& t : kTransports) rows.push_back({status, otherPort, &t});
        }
    }
    return rows;
}

void PrintTo(const RedirectRow& row, std::ostream* os) {
    *os << row.status << (row.otherPort ? " to another port" : " to another path") << " over " << row.transport->name;
}

class DunvikRedirectingCsms : public DunvikE2E, public ::testing::WithParamInterface<RedirectRow> {};

TEST_P(DunvikRedirectingCsms, IsNotFollowed) {
    const RedirectRow& row = GetParam();
    constexpr int kDivisor = 10;
    const int64_t reconnectMs = DunvikTimings{}.reconnectMs / kDivisor;
    const bool tls = row.transport->tls;
    Station st;
    std::vector<std::string> options;
    if (tls) {
        options = {"--cert", Cert("good.crt"), "--key", Cert("good.key")};
        (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
    }
    // The second server accepts any station; the first redirects every upgrade but one to the
    // Location's own path, which it would accept. Every handshake waits for "release".
    Csms other;
    if (row.otherPort) {
        ASSERT_TRUE(other.Start(options));
    }
    Csms csms;
    options.push_back("--gated");
    ASSERT_TRUE(csms.Start(options));
    const std::string location = std::string(tls ? "wss" : "ws") + "://localhost:" +
                                 std::to_string(row.otherPort ? other.Port() : csms.Port()) + "/moved/CP001";
    csms.Process().WriteLine("mode " + std::to_string(row.status) + " " + location);
    st.Config(LinkConfig(csms.Port(), {{"ssl_on", tls ? "1" : "0"}, {"password", "secret"}}));
    ASSERT_TRUE(st.Start(kDivisor));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root())) << st.Log().All();
    // Held until the OCPP client has its pipe, so that it sees the status of the first error.
    ASSERT_GE(st.Log().WaitText("open  fdIn for write success."), 0) << st.Log().All();
    csms.Process().WriteLine("release");

    const std::string reason = "Connect with server error:the CSMS localhost:" + std::to_string(csms.Port()) +
                               " answered the websocket upgrade request with HTTP " + std::to_string(row.status) +
                               " to Location " + location + ": a redirect is not followed";
    std::vector<int> at;
    for (int n = 0; n < 3; ++n) {
        const int i = st.Log().WaitText("Connect with server error", at.empty() ? 0 : static_cast<size_t>(at.back()) + 1);
        ASSERT_GE(i, 0) << "error " << n + 1 << "\n" << LogTail(st.Log());
        EXPECT_NE(st.Log().Lines()[static_cast<size_t>(i)].find(reason), std::string::npos) << reason << "\n"
                                                                             << st.Log().Lines()[static_cast<size_t>(i)];
        at.push_back(i);
    }
    // A new attempt after each interval (slack for the reader), not later than a loaded machine's
    // delay (a sanitizer build makes each attempt's context slowly).
    for (size_t n = 1; n < at.size(); ++n) {
        const int64_t apart = st.Log().LineTime(static_cast<size_t>(at[n])) - st.Log().LineTime(static_cast<size_t>(at[n - 1]));
        EXPECT_GE(apart, reconnectMs - 100);
        EXPECT_LT(apart, reconnectMs + kWaitMs / 2);
    }
    // No link, and the station's request (with its password) went to the configured server's path
    // only: the second server, or the other path, never saw one.
    EXPECT_EQ(st.Log().Count("Connect with server success."), 0) << LogTail(st.Log());
    EXPECT_EQ(csms.CountEvents("connect"), 0);
    for (const std::string& l : csms.Process().Lines()) {
        const Csms::Event e = Csms::Parse(l);
        if (e.name != "upgrade") continue;
        EXPECT_EQ(e.fields.at("path"), "/ocpp/CP001");
        EXPECT_EQ(e.fields.at("authorization"), "Basic Q1AwMDE6c2VjcmV0");
    }
    if (row.otherPort) {
        EXPECT_EQ(other.CountEvents("upgrade"), 0) << other.Process().All();
    }
    EXPECT_TRUE(pipe.WaitFor(kStatus0));
    EXPECT_EQ(pipe.Count(kStatus1), 0) << pipe.Data();
}

INSTANTIATE_TEST_SUITE_P(, DunvikRedirectingCsms, ::testing::ValuesIn(RedirectRows()),
                         [](const ::testing::TestParamInfo<RedirectRow>& info) {
                             return "Http" + std::to_string(info.param.status) +
                                    (info.param.otherPort ? "_ToAnotherPort_" : "_ToAnotherPath_") +
                                    info.param.transport->name;
                         });

// A TCP peer on 127.0.0.1 that ends every connection it accepts in one way, as a CSMS or a
// middlebox may: a reset at once, or after the station's first bytes (its TLS hello or its
// upgrade request), or a close after them.
class RawPeer {
public:
    enum class End { kResetAtAccept, kResetAfterRequest, kCloseAfterRequest };

    explicit RawPeer(End end) : m_end(end) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_listen, 16);
        socklen_t len = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawPeer() {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_port; }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (m_end != End::kResetAtAccept) {
                // The station's first bytes, read whole, so that a close sends a FIN, not a reset.
                pollfd q{c, POLLIN, 0};
                char buf[4096];
                if (poll(&q, 1, kWaitMs) > 0) (void)!recv(c, buf, sizeof(buf), 0);
            }
            if (m_end != End::kCloseAfterRequest) {
                const linger reset{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            }
            close(c);
        }
    }

    End m_end;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Every attempt that ends without a link says in its "Connect with server error:" line what
// happened, in words, where the library has only a bare word for it ("Unable to connect", "read
// failed", "connect SYSCALL 104", "error:00000001:lib(0)::reason(1)") or nothing at all.
TEST_F(DunvikE2E, FailedAttemptSaysWhatHappened) {
    struct Case {
        const char* name;
        bool tls;
        RawPeer::End end;
        bool unreachable;     // in a network namespace of its own, whose loopback is down
        std::string reason;   // after "the CSMS 127.0.0.1:<port>"
    };
    const Case cases[] = {
        {"reset at accept", false, RawPeer::End::kResetAtAccept, false, " reset the connection"},
        {"reset at accept, TLS", true, RawPeer::End::kResetAtAccept, false, " reset the connection"},
        {"reset after the upgrade request", false, RawPeer::End::kResetAfterRequest, false,
         " reset the connection before it answered the websocket upgrade request"},
        {"reset during the TLS handshake", true, RawPeer::End::kResetAfterRequest, false,
         " reset the connection during the TLS handshake"},
        {"closed during the TLS handshake", true, RawPeer::End::kCloseAfterRequest, false,
         " closed the connection during the TLS handshake"},
        {"closed after the upgrade request", false, RawPeer::End::kCloseAfterRequest, false,
         " closed the connection before it answered the websocket upgrade request"},
        {"unreachable", false, RawPeer::End::kResetAtAccept, true, " is unreachable (Network is unreachable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unreachable && system("unshare -n true 2>/dev/null") != 0) continue;
        RawPeer peer(c.end);
        Station st;
        if (c.tls) (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
        st.Config(LinkConfig(peer.Port(), {{"url", "127.0.0.1"}, {"ssl_on", c.tls ? "1" : "0"}}));
        ASSERT_TRUE(st.Start(10, c.unreachable ? std::vector<std::string>{"/usr/bin/unshare", "-n"} : std::vector<std::string>{}));
        const std::string csms = "Connect with server error:the CSMS 127.0.0.1:" + std::to_string(peer.Port());
        // A reset at accept may reach the station before or after its connection is complete: the
        // reason is the same, with the stage when it is known.
        int from = 0;
        for (int n = 0; n < 3; ++n) {
            const int i = st.Log().WaitText("Connect with server error", static_cast<size_t>(from));
            ASSERT_GE(i, 0) << "error " << n + 1 << "\n" << LogTail(st.Log());
            const std::string line = st.Log().Lines()[static_cast<size_t>(i)];
            EXPECT_NE(line.find(csms + c.reason), std::string::npos) << csms + c.reason << "\n" << line;
            from = i + 1;
        }
        EXPECT_EQ(st.Log().Count("Connect with server success."), 0);
    }
}

// A CSMS name that does not resolve, at start and after a link, is named in one connection error
// per attempt. The name is in a private hosts file of the broker's mount namespace (and no lookup
// leaves the machine: the namespace looks names up in that file only).
TEST_F(DunvikE2E, UnresolvableNameIsNamedAtStartAndAfterALink) {
    if (system("unshare -m --propagation private true 2>/dev/null") != 0) GTEST_SKIP() << "unshare -m is not available";
    const std::string name = "csms.dunvik-test.invalid";
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    Station st;
    const std::string hosts = st.Path("/hosts"), nss = st.Path("/nsswitch.conf");
    common_test::WriteFile(hosts, "127.0.0.1 localhost\n");
    common_test::WriteFile(nss, "hosts: files\n");
    st.Config(LinkConfig(csms.Port(), {{"url", name}}));
    const std::vector<std::string> wrapper = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/nsswitch.conf && shift && exec \"$@\"", hosts,
        nss};
    ASSERT_TRUE(st.Start(10, wrapper));
    const std::string unresolved = "Connect with server error:the CSMS host name " + name + " did not resolve (";
    // At start: the first connection requests are refused, each with its reason.
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(unresolved) != std::string::npos; }) >= n;
        })) << LogTail(st.Log());
    }
    // The name resolves: the link comes up.
    common_test::WriteFile(hosts, "127.0.0.1 localhost\n127.0.0.1 " + name + "\n");
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root())) << LogTail(st.Log());
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << LogTail(st.Log());
    SettledStatus1(st, pipe);
    const size_t from = st.Log().LineCount();
    // After a link: the name is gone, the link drops; every attempt says why.
    common_test::WriteFile(hosts, "127.0.0.1 localhost\n");
    csms.Close();
    int at = static_cast<int>(from);
    for (int n = 0; n < 2; ++n) {
        at = st.Log().WaitText("Connect with server error", static_cast<size_t>(at));
        ASSERT_GE(at, 0) << "error " << n + 1 << "\n" << LogTail(st.Log());
        EXPECT_NE(st.Log().Lines()[static_cast<size_t>(at)].find(unresolved), std::string::npos) << st.Log().Lines()[static_cast<size_t>(at)];
        ++at;
    }
    EXPECT_TRUE(pipe.WaitFor(kStatus0));
    // And once it resolves again, the link is back.
    common_test::WriteFile(hosts, "127.0.0.1 localhost\n127.0.0.1 " + name + "\n");
    ASSERT_TRUE(csms.WaitEvent("connect", 1, nullptr)) << LogTail(st.Log());
}

// Messages that the OCPP client writes faster than the broker reads reach the CSMS as they were
// written: one text each, whole and in order, also those longer than one read of the pipe.
TEST_F(DunvikE2E, BurstAndLargeMessagesFromTheOcppClientGoOutWhole) {
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    Station st;
    st.Config(LinkConfig(csms.Port()));
    ASSERT_TRUE(st.Start(10));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root()));
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << st.Log().All();
    SettledStatus1(st, pipe);

    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
        char text[160];
        snprintf(text, sizeof(text),
                 R"([2,"burst-%04d","MeterValues",{"connectorId":1,"meterValue":[{"sampledValue":[{"value":"%d"}]}]}])", i, i);
        sent.push_back(text);
    }
    // Longer than one read, longer than 64 KiB; a string that holds brackets and quotes.
    sent.push_back("[2,\"big-1\",\"DataTransfer\",{\"data\":\"" + std::string(10241, 'a') + "\"}]");
    std::string big2 = "[2,\"big-2\",\"DataTransfer\",{\"data\":\"[{\\\"x\\\":\\\"]}\\\"}]";
    big2 += std::string(65537 - big2.size() - 3, 'b') + "\"}]";
    ASSERT_EQ(big2.size(), 65537u);
    sent.push_back(big2);
    // Beyond the bound: dropped alone, with a line naming its size.
    const std::string tooLong = JustTooLong();
    const std::string last = R"([2,"after","Heartbeat",{}])";

    std::thread writer([&] {
        for (const std::string& m : sent) ASSERT_TRUE(pipe.Write(m));
        ASSERT_TRUE(pipe.Write(tooLong));
        ASSERT_TRUE(pipe.Write(last));
    });
    const bool all = csms.WaitEvent("recv", static_cast<int>(sent.size()), nullptr);
    writer.join();
    ASSERT_TRUE(all) << st.Log().All().substr(0, 20000);
    std::vector<std::string> expected = sent;
    expected.push_back(last);
    const std::vector<std::string> got = csms.Received();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "message " << i;
    EXPECT_GE(st.Log().WaitText("message of " + std::to_string(tooLong.size()) + " bytes from the OCPP client dropped"), 0);

    // A broken message (never closed) goes on as it is once the pipe is quiet; it swallows
    // nothing after it.
    const std::string broken = R"([2,"broken","Heartbeat",{})";
    ASSERT_TRUE(pipe.Write(broken));
    ASSERT_GE(st.Log().WaitText("unfinished message of " + std::to_string(broken.size()) + " bytes"), 0);
    ASSERT_TRUE(pipe.Write(last));
    ASSERT_TRUE(csms.WaitEvent("recv", static_cast<int>(expected.size()) + 1, nullptr));
    const std::vector<std::string> tail = csms.Received();
    EXPECT_EQ(tail[expected.size()], broken);
    EXPECT_EQ(tail[expected.size() + 1], last);
}

// An OCPP client that stops reading for a while loses nothing and reads no cut message; the
// broker meanwhile goes on carrying messages to the CSMS.
TEST_F(DunvikE2E, SlowOcppClientGetsEveryCsmsMessageWhole) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Csms csms;
        Station st;
        PipeClient pipe;
        StartLink(t, 10, {}, csms, st, pipe);
        if (HasFatalFailure()) return;

        pipe.PauseReading(true);
        station::MonoDeadline paused;
        paused.Start(5000);
        const int kCount = 4, kSize = 40000;
        csms.Burst(kCount, "L", kSize);  // 160 kB: more than the pipe holds
        ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
            int n = 0;
            for (const std::string& l : lines) n += l.find("write " + std::to_string(kSize) + " bytes to CP") != std::string::npos;
            return n == kCount;
        })) << st.Log().All().substr(0, 5000);
        // While the OCPP client does not read, its messages still reach the CSMS.
        ASSERT_TRUE(pipe.Write(R"([2,"up","Heartbeat",{}])"));
        ASSERT_TRUE(csms.WaitEvent("recv", 0, nullptr)) << st.Log().All().substr(0, 5000);
        // The OCPP client is busy elsewhere for 5 s in all, then reads on.
        while (!paused.Expired()) usleep(10000);
        pipe.PauseReading(false);
        ASSERT_TRUE(pipe.WaitFor("[2,\"L" + std::to_string(kCount - 1) + "\""));
        ASSERT_TRUE(pipe.WaitFor("\"}]", kCount)) << pipe.Data().size();
        const std::string data = pipe.Data();
        // Every message whole, in order, nothing between them.
        size_t at = data.find("[2,\"L0\"");
        ASSERT_NE(at, std::string::npos);
        for (int i = 0; i < kCount; ++i) {
            const std::string head = "[2,\"L" + std::to_string(i) + "\",\"DataTransfer\",{\"seq\":" + std::to_string(i) + ",\"data\":\"";
            ASSERT_EQ(data.compare(at, head.size(), head), 0) << "message " << i;
            const size_t end = data.find("\"}]", at);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(end + 3 - at, static_cast<size_t>(kSize)) << "message " << i;
            at = end + 3;
        }
        EXPECT_EQ(st.Log().Count("failed after"), 0) << st.Log().All().substr(0, 5000);

        // A message beyond the bound is dropped alone, with a line naming its size.
        const std::string huge = JustTooLong();
        const std::string next = R"([2,"next","Heartbeat",{}])";
        csms.Send(huge);
        csms.Send(next);
        EXPECT_TRUE(pipe.WaitFor(next)) << st.Log().All().substr(0, 5000);
        EXPECT_GE(st.Log().WaitText("message of " + std::to_string(huge.size()) + " bytes from the CSMS dropped"), 0);
        EXPECT_EQ(pipe.Data().find("huge"), std::string::npos);
    }
}

// What a user meets at start: options, and settings that cannot be what was meant. Each refusal
// names the file, the key and the value, and ends the program; no log file is made from an option.
TEST_F(DunvikE2E, OptionsAndConfigurationRefusals) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* ini;       // null: no config.ini at all
        int exitCode;
        std::vector<std::string> lines;  // each must appear in the output
    };
    const std::string path = "/ubi/conf/ocpp/config.ini";
    const Case cases[] = {
        {"-h", {"-h"}, nullptr, 0, {"usage: Dunvik [LOG-FILE]"}},
        {"--help", {"--help"}, nullptr, 0, {"usage: Dunvik [LOG-FILE]"}},
        {"another option", {"-x"}, "", 255, {"unknown option -x", "usage: Dunvik"}},
        {"a lone dash", {"-"}, "", 255, {"unknown option -"}},
        // Wherever they stand: after the log path, and after an unknown option.
        {"log path, then -h", {"d.log", "-h"}, nullptr, 0, {"usage: Dunvik [LOG-FILE]"}},
        {"log path, then --help", {"d.log", "--help"}, nullptr, 0, {"usage: Dunvik [LOG-FILE]"}},
        {"-h after an unknown option", {"--bogus", "-h"}, nullptr, 0, {"usage: Dunvik [LOG-FILE]"}},
        {"log path, then another option", {"d.log", "--bogus"}, "", 255, {"unknown option --bogus", "usage: Dunvik"}},
        {"no config.ini", {}, nullptr, 255, {path + ": cannot be read: No such file or directory",
                                             "Can't load 'config.ini', please check the synax."}},
        {"port not a number", {}, "port = abc", 255, {path + ": [connection] port = abc refused"}},
        {"port with letters after it", {}, "port = 80a", 255, {path + ": [connection] port = 80a refused"}},
        {"port out of range", {}, "port = 70000", 255, {path + ": [connection] port = 70000 refused"}},
        {"ping interval not a number", {}, "ws_ping_pong_interval = 20s", 255,
         {path + ": [connection] ws_ping_pong_interval = 20s refused"}},
        {"broken section header", {}, "[connection", 255,
         {path + ": line ", " \"[connection\" refused: a section header needs its closing ']'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station st;
        if (c.ini != nullptr) {
            std::string ini = LinkConfig(ClosedPort());
            const std::string change = c.ini;
            if (change == "[connection") {
                const size_t at = ini.find("[connection]");
                ini.replace(at, 12, "[connection");
            } else if (!change.empty()) {
                const std::string key = change.substr(0, change.find(' '));
                ini = LinkConfig(ClosedPort(), {{key, change.substr(change.find('=') + 2)}});
            }
            st.Config(ini);
        }
        // Run from inside the station tree, so that a file named after the option would show.
        ASSERT_TRUE(st.Start(10, {"/usr/bin/env", "-C", st.Root()}, c.args));
        EXPECT_EQ(st.Log().WaitExit(), c.exitCode) << st.Log().All();
        for (const std::string& line : c.lines) EXPECT_NE(st.Log().All().find(line), std::string::npos) << line << "\n" << st.Log().All();
        for (const std::string& a : c.args) EXPECT_NE(access(st.Path("/" + a).c_str(), F_OK), 0) << a;
        EXPECT_NE(access(st.Path("/tmp/cpio_in").c_str(), F_OK), 0);
        if (c.exitCode == 0) {
            EXPECT_EQ(st.Log().All().find("Dunvik 1.6 build date"), std::string::npos);
        }
    }
}

// One broker at a time: beside a running one, a help request only prints the usage, and a second
// broker stops at once; neither creates a pipe, touches the running one's or links to the CSMS.
TEST_F(DunvikE2E, SecondBrokerAndHelpBesideARunningOneChangeNothing) {
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    Station st;
    // Without pings (0): the link is made and carries messages all the same.
    st.Config(LinkConfig(csms.Port(), {{"ws_ping_pong_interval", "0"}}));
    ASSERT_TRUE(st.Start(10));
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(st.Root()));
    ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr)) << st.Log().All();
    SettledStatus1(st, pipe);
    struct stat in{}, out{};
    ASSERT_EQ(lstat(st.Path("/tmp/cpio_in").c_str(), &in), 0);
    ASSERT_EQ(lstat(st.Path("/tmp/cpio_out").c_str(), &out), 0);
    const std::string before = pipe.Data();

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* line;
    } cases[] = {
        {"LOG -h", {st.Path("/d.log"), "-h"}, 0, "usage: Dunvik [LOG-FILE]"},
        {"LOG --help", {st.Path("/d.log"), "--help"}, 0, "usage: Dunvik [LOG-FILE]"},
        {"LOG --bogus", {st.Path("/d.log"), "--bogus"}, 255, "unknown option --bogus"},
        {"a second broker", {}, 255, "another Dunvik runs"},
        {"a second broker with a log", {st.Path("/d.log")}, 255, "another Dunvik runs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child second;
        ASSERT_TRUE(second.Start([&] {
            std::vector<std::string> argv = {BinDir() + "/Dunvik"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            return argv;
        }(), {"STATION_ROOT=" + st.Root(), "DUNVIK_TIME_DIVISOR=10"}, false));
        EXPECT_EQ(second.WaitExit(), c.exitCode) << second.All();
        EXPECT_NE(second.All().find(c.line), std::string::npos) << second.All();
        EXPECT_NE(access(st.Path("/d.log").c_str(), F_OK), 0);
    }
    // The running broker's pipes are the same, the OCPP client and the CSMS saw nothing new, and
    // the link still carries messages.
    struct stat in2{}, out2{};
    ASSERT_EQ(lstat(st.Path("/tmp/cpio_in").c_str(), &in2), 0);
    ASSERT_EQ(lstat(st.Path("/tmp/cpio_out").c_str(), &out2), 0);
    EXPECT_EQ(in2.st_ino, in.st_ino);
    EXPECT_EQ(out2.st_ino, out.st_ino);
    const std::string reset = R"([2,"after","Reset",{"type":"Soft"}])";
    csms.Send(reset);
    ASSERT_TRUE(pipe.WaitFor(reset));
    EXPECT_EQ(pipe.Data(), before + reset);
    EXPECT_EQ(csms.CountEvents("connect"), 1);
    EXPECT_EQ(st.Log().Count("Connect with server success."), 1);
}

}  // namespace

namespace {

// Keeps `n` processors busy while it lives, as another program of the station would.
class BusyProcessors {
public:
    explicit BusyProcessors(int n) {
        for (int i = 0; i < n; ++i) {
            m_threads.emplace_back([this] {
                volatile unsigned long x = 0;
                while (!m_stop.load(std::memory_order_relaxed)) ++x;
            });
        }
    }
    ~BusyProcessors() {
        m_stop = true;
        for (std::thread& t : m_threads) t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace

namespace {

// The text of CALL `i` of the CSMS's burst (csms_peer.py), padded to `size` bytes when given.
std::string BurstText(const std::string& prefix, int i, int size = 0) {
    std::string text = "[2,\"" + prefix + std::to_string(i) + "\",\"DataTransfer\",{\"seq\":" + std::to_string(i) + "}]";
    const int pad = size - static_cast<int>(text.size()) - static_cast<int>(std::string(",\"data\":\"\"").size());
    if (pad > 0) text = text.substr(0, text.size() - 2) + ",\"data\":\"" + std::string(static_cast<size_t>(pad), 'd') + "\"}]";
    return text;
}

// Walks the bytes that one reader of /tmp/cpio_in took against the burst's messages, from message
// `*next` on: it must begin at that message's first byte, and each message must follow whole and
// in order; only its last message may be cut short (by the reader's close), and then `*cut` is
// set. `*next` becomes the first message not taken whole. "" when so, else what is wrong.
std::string WalkReader(const std::string& data, const std::function<std::string(int)>& text, int* next, bool* cut) {
    *cut = false;
    size_t p = 0;
    while (p < data.size()) {
        const std::string m = text(*next);
        const size_t left = data.size() - p;
        if (data.compare(p, std::min(left, m.size()), m, 0, std::min(left, m.size())) != 0) {
            return "at byte " + std::to_string(p) + " of the reader's " + std::to_string(data.size()) +
                   " the bytes are not those of message " + std::to_string(*next) + ": " + data.substr(p, 40);
        }
        if (left < m.size()) {
            *cut = true;
            return "";
        }
        p += m.size();
        ++*next;
    }
    return "";
}

// The same for the bytes of readers one after the other, without their bounds: a message cut by a
// close stands there as a head followed by the message whole. At most `maxCuts` such heads.
std::string WalkReaders(const std::string& data, const std::function<std::string(int)>& text, int count, int maxCuts) {
    int next = 0, cuts = 0;
    size_t p = 0;
    while (p < data.size() && next < count) {
        const std::string m = text(next);
        if (data.compare(p, m.size(), m) == 0) {
            p += m.size();
            ++next;
            continue;
        }
        // A head cut by a close, then the message again from its first byte.
        const size_t again = data.find(m, p + 1);
        if (again == std::string::npos || again - p >= m.size() || data.compare(p, again - p, m, 0, again - p) != 0) {
            return "at byte " + std::to_string(p) + " the bytes are not those of message " + std::to_string(next) +
                   " nor its head: " + data.substr(p, 40);
        }
        if (++cuts > maxCuts) return "more than " + std::to_string(maxCuts) + " messages cut";
        p = again;
    }
    if (next < count) return std::to_string(next) + " of " + std::to_string(count) + " messages whole";
    if (p < data.size()) return std::to_string(data.size() - p) + " bytes after the last message";
    return "";
}

}  // namespace

namespace {

// What the OCPP client does while the CSMS sends a burst.
enum class Reader {
    kReading,    // reads all the time, beside two busy processors
    kPaused,     // reads nothing for a minute (on the test clock)
    kReopening,  // closes its reader mid-burst and opens it again 5 s (on the test clock) later
};

// Ten bursts of 5,000 CALLs of 120 bytes from the CSMS over one link, over ws and over TLS. Each
// burst reaches the pipe whole: every message once, in order, nothing cut, merged or between
// them; the link reads on all the while (the whole burst is taken in while the OCPP client does
// not read), its pings and pongs go on, and it is never dropped. The ping interval is the default
// one on the test clock (20 s / divisor), so a pause of a minute spans several pings and more than
// the hang-up time of a link whose pongs went unread.
void BurstRuns(Reader reader) {
    constexpr int kDivisor = 10, kRuns = 10, kCount = 5000, kSize = 120;
    constexpr int64_t kPauseMs = 60000 / kDivisor, kClosedMs = 5000 / kDivisor;
    constexpr int64_t kBurstMs = 180000;  // a whole burst, beside busy processors or under the sanitizers
    constexpr int kDefaultPingS = 20;  // ws_ping_pong_interval when config.ini does not set it
    const std::string interval = std::to_string(kDefaultPingS / kDivisor);
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Csms csms;
        Station st;
        PipeClient pipe;
        StartLink(t, kDivisor, {{"ws_ping_pong_interval", interval}}, csms, st, pipe);
        if (::testing::Test::HasFatalFailure()) return;
        std::unique_ptr<BusyProcessors> busy;
        if (reader == Reader::kReading) busy = std::make_unique<BusyProcessors>(2);
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const std::string prefix = "r" + std::to_string(run) + "_";
            const std::string last = BurstText(prefix, kCount - 1, kSize);
            const size_t start = pipe.Size();
            const size_t logFrom = st.Log().LineCount();
            if (reader == Reader::kPaused) pipe.PauseReading(true);
            csms.Burst(kCount, prefix, kSize);
            station::MonoDeadline reopen;
            if (reader == Reader::kReopening) {
                ASSERT_TRUE(pipe.WaitForAfter(start, BurstText(prefix, kCount / 5, kSize), kBurstMs)) << LogTail(st.Log());
                pipe.CloseReader();
                reopen.Start(kClosedMs);
            }
            if (reader != Reader::kReading) {
                // The link takes the whole burst in while nothing is read from the pipe.
                ASSERT_GE(st.Log().WaitText("to CP: " + last, logFrom, kBurstMs), 0) << LogTail(st.Log());
            }
            if (reader == Reader::kPaused) {
                // From here on the CSMS is silent for longer than the hang-up time: only pongs keep the
                // link, and the OCPP client's messages still go out.
                station::MonoDeadline paused;
                paused.Start(kPauseMs);
                ASSERT_TRUE(pipe.Write("[2,\"up" + std::to_string(run) + "\",\"Heartbeat\",{}]"));
                ASSERT_TRUE(csms.WaitEvent("recv", run, nullptr)) << LogTail(st.Log());
                while (!paused.Expired()) usleep(20000);  // the OCPP client's pause itself, not a wait for an event
                pipe.PauseReading(false);
            }
            if (reader == Reader::kReopening) {
                while (!reopen.Expired()) usleep(20000);  // the OCPP client's restart itself
                ASSERT_TRUE(pipe.ReopenReader());
            }
            ASSERT_TRUE(pipe.WaitForAfter(start, last, kBurstMs)) << LogTail(st.Log());
            const std::string got = pipe.DataFrom(start);
            // A message that the reader which closed had begun comes again whole.
            const std::string wrong = WalkReaders(got, [&](int i) { return BurstText(prefix, i, kSize); }, kCount,
                                                  reader == Reader::kReopening ? 1 : 0);
            if (!wrong.empty()) {
                const std::vector<int> seq = Numbers(got, "[2,\"" + prefix, "\",\"DataTransfer\"");
                FAIL() << "the pipe's bytes differ from the burst: " << wrong << "; " << got.size() << " bytes, "
                       << seq.size() << " messages\n" << LogTail(st.Log());
            }
            ASSERT_EQ(csms.CountEvents("closed"), 0) << "the link was dropped\n" << LogTail(st.Log());
            ASSERT_EQ(csms.CountEvents("connect"), 1);
        }
        EXPECT_EQ(st.Log().Count("LWS_CALLBACK_CLOSED"), 0);
        EXPECT_EQ(st.Log().Count("dropped"), 0);
        EXPECT_EQ(st.Log().Count("failed after"), 0);
    }
}

}  // namespace

TEST_F(DunvikE2E, CsmsBurstsReachThePipeWholeAndInOrderBesideABusyProcessor) { BurstRuns(Reader::kReading); }

TEST_F(DunvikE2E, OcppClientPausedForAMinuteKeepsTheLinkAndGetsEveryBurstWhole) { BurstRuns(Reader::kPaused); }

TEST_F(DunvikE2E, OcppClientThatReopensItsReaderMidBurstGetsEveryBurstWhole) { BurstRuns(Reader::kReopening); }


// A CSMS busy sending holds its pongs back (it reads nothing) for several times the link's hang-up
// time: its data shows the link alive, so the link stays up and every message arrives whole.
TEST_F(DunvikE2E, LinkBusyWithCsmsDataOutlivesPongsHeldBack) {
    constexpr int kDivisor = 10, kCount = 600, kSize = 120, kGapMs = 20;  // 12 s of data
    const int64_t hangupMs = 2 * 2000 + DunvikTimings{}.pingHangupSlackMs / kDivisor;  // 5 s
    static_assert(kCount * kGapMs >= 2 * 5000, "the burst outlasts two hang-up times");
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Csms csms;
        Station st;
        PipeClient pipe;
        StartLink(t, kDivisor, {{"ws_ping_pong_interval", "2"}}, csms, st, pipe);
        if (HasFatalFailure()) return;
        const size_t start = pipe.Size();
        for (const char* command : {"pace 20", "mute"}) csms.Process().WriteLine(command);
        csms.Burst(kCount, "p", kSize);
        for (const char* command : {"unmute", "pace 0"}) csms.Process().WriteLine(command);
        const std::string last = BurstText("p", kCount - 1, kSize);
        ASSERT_TRUE(pipe.WaitForAfter(start, last, 180000)) << LogTail(st.Log());
        std::string expected;
        for (int i = 0; i < kCount; ++i) expected += BurstText("p", i, kSize);
        EXPECT_TRUE(pipe.DataFrom(start) == expected) << "the pipe's bytes differ from the burst";
        const int64_t took = st.Log().LineTime(static_cast<size_t>(st.Log().WaitText("to CP: " + last))) -
                             st.Log().LineTime(static_cast<size_t>(st.Log().WaitText("to CP: " + BurstText("p", 0, kSize))));
        EXPECT_GT(took, hangupMs) << "the burst did not outlast the hang-up time";
        EXPECT_EQ(csms.CountEvents("closed"), 0) << "the link was dropped\n" << LogTail(st.Log());
        EXPECT_EQ(csms.CountEvents("connect"), 1);
        EXPECT_EQ(st.Log().Count("LWS_CALLBACK_CLOSED"), 0);
    }
}

// Messages of the longest size from the CSMS (1 MiB) arrive whole, also six of them queued while
// the OCPP client does not read.
TEST_F(DunvikE2E, LongestCsmsMessagesArriveWhole) {
    constexpr int kCount = 6;
    static_assert(kPipeQueueBytes >= kCount * (kMaxMessageBytes + PipeQueue::kEntryBytes), "they fit the queue");
    static_assert(kMaxMessageBytes >= 1024 * 1024, "at least 1 MiB");
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Csms csms;
        Station st;
        PipeClient pipe;
        StartLink(t, 10, {}, csms, st, pipe);
        if (HasFatalFailure()) return;
        const size_t start = pipe.Size();
        const int size = static_cast<int>(kMaxMessageBytes);
        csms.Burst(1, "one", size);
        const std::string one = BurstText("one", 0, size);
        ASSERT_TRUE(pipe.WaitForAfter(start, one, 120000)) << LogTail(st.Log(), 10);
        EXPECT_TRUE(pipe.DataFrom(start) == one);

        const size_t next = pipe.Size();
        pipe.PauseReading(true);
        csms.Burst(kCount, "many", size);
        ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
            int n = 0;
            for (const std::string& l : lines) n += l.find("write " + std::to_string(size) + " bytes to CP") != std::string::npos;
            return n == kCount + 1;
        }, 120000)) << LogTail(st.Log(), 10);
        pipe.PauseReading(false);
        std::string expected;
        for (int i = 0; i < kCount; ++i) expected += BurstText("many", i, size);
        ASSERT_TRUE(pipe.WaitForAfter(next, BurstText("many", kCount - 1, size), 120000)) << LogTail(st.Log(), 10);
        EXPECT_TRUE(pipe.DataFrom(next) == expected) << "the pipe's bytes differ from the messages sent";
        EXPECT_EQ(st.Log().Count("dropped"), 0);
    }
}

// A broker that finds the lock held stops before it touches anything: no log file, no pipes,
// no CA bundle, no request to the CSMS.
TEST_F(DunvikE2E, LockHeldElsewhereStopsTheBrokerBeforeItTouchesAnything) {
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    Station st;
    st.Config(LinkConfig(csms.Port(), {{"ssl_on", "1"}}));
    ASSERT_EQ(system(("mkdir -p '" + st.Path("/run/Dunvik-lock") + "'").c_str()), 0);
    const int lock = open(st.Path("/run/Dunvik-lock/Dunvik.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(st.Start(10, {}, {st.Path("/d.log")}));
    EXPECT_EQ(st.Log().WaitExit(), 255) << st.Log().All();
    EXPECT_NE(st.Log().All().find("another Dunvik runs (" + st.Path("/run/Dunvik-lock/Dunvik.lock") + " is locked): not started"),
              std::string::npos) << st.Log().All();
    for (const char* p : {"/d.log", "/tmp/cpio_in", "/tmp/cpio_out", "/tmp/CSMSRootCA.crt"}) {
        EXPECT_NE(access(st.Path(p).c_str(), F_OK), 0) << p;
    }
    EXPECT_EQ(csms.CountEvents("connect"), 0);
    close(lock);
}

// A lock that another user could hold or take away (a link, no folder, a folder or file of another
// user or writable by others) stops the broker as a held one does: its line names the path and the
// reason, and it touches nothing.
TEST_F(DunvikE2E, UnsafeLockStopsTheBrokerBeforeItTouchesAnything) {
    Csms csms;
    ASSERT_TRUE(csms.Start({}));
    for (const common_test::LockCase& c : common_test::LockCases()) {
        Station st;
        st.Config(LinkConfig(csms.Port(), {{"ssl_on", "1"}}));
        const std::string lock = st.Path("/run/Dunvik-lock/Dunvik.lock");
        const int held = common_test::PlantLock(c, lock, st.Path("/elsewhere"));
        ASSERT_TRUE(st.Start(10, {}, {st.Path("/d.log")}));
        EXPECT_EQ(st.Log().WaitExit(), 255) << c.name << "\n" << st.Log().All();
        const std::string line = c.plant == common_test::LockPlant::kHeld
                                     ? "Dunvik: another Dunvik runs (" + lock + " is locked): not started\n"
                                     : "Dunvik: the lock cannot be taken safely (" + common_test::LockProblem(c, lock) +
                                           "): not started\n";
        EXPECT_NE(st.Log().All().find(line), std::string::npos) << c.name << "\n" << st.Log().All();
        for (const char* p : {"/d.log", "/tmp/cpio_in", "/tmp/cpio_out", "/tmp/CSMSRootCA.crt"}) {
            EXPECT_NE(access(st.Path(p).c_str(), F_OK), 0) << c.name << ": " << p;
        }
        EXPECT_TRUE(common_test::ElsewhereUntouched(st.Path("/elsewhere"))) << c.name;
        if (held >= 0) close(held);
    }
    EXPECT_EQ(csms.CountEvents("connect"), 0);
}

// An OCPP client that closes its reader of /tmp/cpio_in and opens it again gets every message
// whole and in order: the one cut short by the close starts again from its first byte, and those
// sent meanwhile wait.
TEST_F(DunvikE2E, OcppClientThatReopensItsReaderGetsEveryMessageWhole) {
    for (const Transport& t : kTransports) {
        SCOPED_TRACE(t.name);
        Csms csms;
        Station st;
        PipeClient pipe;
        StartLink(t, 10, {}, csms, st, pipe);
        if (HasFatalFailure()) return;
        const size_t start = pipe.Data().size();

        // Larger than the pipe: the first is being written when the reader closes.
        const int kLarge = 3, kSize = 100000, kSmall = 20;
        pipe.PauseReading(true);
        csms.Burst(kLarge, "L", kSize);
        ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
            int n = 0;
            for (const std::string& l : lines) n += l.find("write " + std::to_string(kSize) + " bytes to CP") != std::string::npos;
            return n == kLarge;
        })) << st.Log().All().substr(0, 5000);
        pipe.CloseReader();
        ASSERT_GE(st.Log().WaitText("has no reader: messages wait"), 0) << st.Log().All().substr(0, 5000);
        csms.Burst(kSmall, "s");
        ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
            for (const std::string& l : lines) {
                if (l.find("to CP: " + BurstText("s", kSmall - 1)) != std::string::npos) return true;
            }
            return false;
        })) << st.Log().All().substr(0, 5000);
        ASSERT_TRUE(pipe.ReopenReader());
        ASSERT_TRUE(pipe.WaitFor(BurstText("s", kSmall - 1))) << st.Log().All().substr(0, 5000);
        EXPECT_GE(st.Log().WaitText("has a reader again"), 0);

        const std::string got = pipe.Data().substr(start);
        // The reader may have taken the head of the first before it paused: then that one stands
        // twice, cut and whole.
        const auto text = [&](int i) { return i < kLarge ? BurstText("L", i, kSize) : BurstText("s", i - kLarge); };
        EXPECT_EQ(WalkReaders(got, text, kLarge + kSmall, 1), "");
        EXPECT_EQ(st.Log().Count("failed after"), 0);
    }
}


// An OCPP client that closes its reader at any byte, again and again, while messages of 100 KB
// (larger than the pipe) flow: every reader's first byte is a message's first byte, and every
// message comes whole, once and in order; only one that a closed reader had begun stands twice,
// cut at that reader's end and whole at the next one's start. Each reader opens the pipe again at
// once after closing it, or once the broker has seen it go (its log line), as an OCPP client that
// restarts does.
TEST_F(DunvikE2E, OcppClientThatReopensItsReaderInALoopNeverStartsMidMessage) {
    for (const bool atOnce : {true, false}) {
        SCOPED_TRACE(atOnce ? "opens again at once" : "opens again once the broker has seen it go");
        Csms csms;
        Station st;
        PipeClient pipe;
        StartLink(kTransports[0], 10, {}, csms, st, pipe);
        if (HasFatalFailure()) return;
        const std::string gone = "has no reader: messages wait";
        pipe.CloseReader();
        ASSERT_GE(st.Log().WaitText(gone), 0) << LogTail(st.Log());
        // Within the queue's bound: none is dropped for want of room.
        constexpr int kCount = 60, kSize = 100000;
        static_assert(kCount * (kSize + PipeQueue::kEntryBytes) < kPipeQueueBytes, "the burst must fit the queue");
        csms.Burst(kCount, "L", kSize);
        const auto text = [&](int i) { return BurstText("L", i, kSize); };
        const std::string path = st.Path("/tmp/cpio_in");
        int next = 0, readers = 0, cuts = 0;
        station::MonoDeadline deadline;
        deadline.Start(300000);
        std::vector<char> buf(65536);
        while (next < kCount && !deadline.Expired()) {
            const int gones = st.Log().Count(gone);
            // Opened without waiting for the broker's write end; the first bytes are waited for
            // with a deadline below.
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // Takes a number of bytes that falls anywhere in a message, 1 byte to 1.5 messages.
            const size_t want = 1 + (static_cast<size_t>(readers) * 7919 * 31) % (kSize * 3 / 2);
            std::string data;
            while (data.size() < want) {
                pollfd p{fd, POLLIN, 0};
                // Until the broker has found this reader; then a pause ends the burst.
                if (poll(&p, 1, data.empty() ? 60000 : 2000) <= 0) break;
                const ssize_t n = read(fd, buf.data(), std::min(buf.size(), want - data.size()));
                if (n <= 0) break;
                data.append(buf.data(), static_cast<size_t>(n));
            }
            close(fd);
            ++readers;
            bool cut = false;
            const int first = next;
            const std::string wrong = WalkReader(data, text, &next, &cut);
            ASSERT_EQ(wrong, "") << "reader " << readers << " from message " << first << "\n" << LogTail(st.Log());
            cuts += cut;
            if (next < kCount && !atOnce) {
                ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
                    int n = 0;
                    for (const std::string& l : lines) n += l.find(gone) != std::string::npos;
                    return n > gones;
                })) << LogTail(st.Log());
            }
        }
        EXPECT_EQ(next, kCount) << readers << " readers";
        EXPECT_GE(readers, 50);
        EXPECT_GT(cuts, 10) << "the readers should have closed in the middle of messages";
        EXPECT_EQ(st.Log().Count("failed after"), 0);
        EXPECT_EQ(st.Log().Count("dropped"), 0);
        EXPECT_EQ(st.Log().Count("cannot put the next pipe in place"), 0);
        EXPECT_EQ(csms.CountEvents("closed"), 0);
    }
}

// An OCPP client that has stopped reading costs the broker at most its queue's bound: past it the
// oldest queued messages are dropped whole, counted in a log line at most once a second, and when
// the OCPP client reads again it gets whole messages in order, the newest included; none is lost
// without being counted. The flood costs the log one line per message (the Part's), each of a
// bounded length, and fewer than 100 lines besides.
TEST_F(DunvikE2E, StoppedOcppClientCostsAtMostTheQueueBound) {
    Csms csms;
    Station st;
    PipeClient pipe;
    StartLink(kTransports[0], 10, {}, csms, st, pipe);
    if (HasFatalFailure()) return;
    const size_t start = pipe.Size();
    constexpr int kSize = 120;
    // More than twice what the bound holds, charged as the queue charges them.
    const int count = 100000;
    static_assert(100000 > 2 * (kPipeQueueBytes / (kSize + PipeQueue::kEntryBytes)), "the flood must overflow");
    pipe.CloseReader();
    const size_t logFrom = st.Log().LineCount();
    csms.Burst(count, "x", kSize);
    const std::string last = BurstText("x", count - 1, kSize);
    ASSERT_GE(st.Log().WaitText("to CP: " + last, logFrom, 180000), 0) << LogTail(st.Log());
    ASSERT_TRUE(pipe.ReopenReader());
    ASSERT_TRUE(pipe.WaitForAfter(start, last, 180000)) << LogTail(st.Log());

    const std::string got = pipe.DataFrom(start);
    const std::vector<int> seq = Numbers(got, "[2,\"x", "\",\"DataTransfer\"");
    ASSERT_FALSE(seq.empty());
    std::string expected;
    for (size_t i = 0; i < seq.size(); ++i) {
        if (i > 0) {
            ASSERT_LT(seq[i - 1], seq[i]) << "out of order at " << i;
        }
        expected += BurstText("x", seq[i], kSize);
    }
    EXPECT_TRUE(got == expected) << "a message was cut or merged";
    EXPECT_EQ(seq.back(), count - 1);
    // The drops of the flood's last second are counted in a line at that second's end.
    size_t dropped = 0;
    int dropLines = 0;
    st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
        dropped = 0;
        dropLines = 0;
        for (const std::string& l : lines) {
            const size_t at = l.find("is not read: dropped the ");
            if (at == std::string::npos) continue;
            dropped += std::stoul(l.substr(at + strlen("is not read: dropped the ")));
            ++dropLines;
        }
        return dropped + seq.size() >= static_cast<size_t>(count);
    });
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped + seq.size(), static_cast<size_t>(count)) << "messages lost without being counted";
    EXPECT_LT(dropLines, 100);
    const std::vector<std::string> lines = st.Log().Lines();
    int others = 0;
    for (size_t i = logFrom; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        others += l.find("bytes to CP: ") == std::string::npos && l.find("LWS_CALLBACK_CLIENT_RECEIVE") == std::string::npos;
    }
    EXPECT_LT(others, 100) << LogTail(st.Log());

    // A long message's text in its line is cut to a bound, then its length; the pipe gets it whole.
    const size_t longFrom = st.Log().LineCount();
    const size_t pipeFrom = pipe.Size();
    constexpr int kLong = 300000;
    csms.Burst(2, "L", kLong);
    ASSERT_TRUE(pipe.WaitForAfter(pipeFrom, BurstText("L", 1, kLong), 60000)) << LogTail(st.Log());
    EXPECT_TRUE(pipe.DataFrom(pipeFrom) == BurstText("L", 0, kLong) + BurstText("L", 1, kLong));
    // The line of a message may come after its bytes are in the pipe.
    const std::string written = "write " + std::to_string(kLong) + " bytes to CP: [2,\"L";
    ASSERT_TRUE(st.Log().WaitUntil([&](const std::vector<std::string>& lines) {
        int n = 0;
        for (size_t i = longFrom; i < lines.size(); ++i) n += lines[i].find(written) != std::string::npos;
        return n == 2;
    })) << LogTail(st.Log());
    const std::vector<std::string> after = st.Log().Lines();
    for (const std::string& l : after) EXPECT_LT(l.size(), 1024u + 200u) << l.substr(0, 200);
    int cut = 0;
    for (size_t i = longFrom; i < after.size(); ++i) {
        if (after[i].find(written) == std::string::npos) continue;
        EXPECT_NE(after[i].find("... (" + std::to_string(kLong) + " bytes)["), std::string::npos) << after[i].substr(1000);
        ++cut;
    }
    EXPECT_EQ(cut, 2);
    EXPECT_EQ(csms.CountEvents("closed"), 0);
}

namespace {

// What comes before the OCPP client first opens /tmp/cpio_in waits for it, in the queue towards
// it: once the pipe is open the OCPP client gets the link's status as it stands (one message, the
// out-of-date ones are not written), then every message of the CSMS whole and in order.
TEST_F(DunvikE2E, WhatComesBeforeTheOcppClientOpensItsPipeWaitsForIt) {
    struct Case {
        const char* name;
        bool csms;         // a CSMS runs (else nothing listens: every attempt fails)
        bool relink;       // the first link is closed by the CSMS and made again before the pipe is open
        int burst;         // CALLs the CSMS sends after the link is up
        int openAfter;     // the pipe is opened once this CALL is held (-1: once all are)
        const char* status;
    };
    const Case cases[] = {
        {"no CSMS at start", false, false, 0, -1, "0"},
        {"1000 messages right after the link", true, false, 1000, 400, "1"},
        {"a link lost and made again", true, true, 20, -1, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Csms csms;
        Station st;
        if (c.csms) {
            ASSERT_TRUE(csms.Start({}));
        }
        st.Config(LinkConfig(c.csms ? csms.Port() : ClosedPort()));
        ASSERT_TRUE(st.Start(10));
        std::string expected = c.status[0] == '1' ? kStatus1 : kStatus0;
        if (!c.csms) {
            // Two attempts have failed: the status 0 of the first is held.
            const int first = st.Log().WaitText("Connect with server error");
            ASSERT_GE(first, 0) << LogTail(st.Log());
            ASSERT_GE(st.Log().WaitText("Connect with server error", static_cast<size_t>(first) + 1), 0) << LogTail(st.Log());
        } else {
            ASSERT_GE(st.Log().WaitText("Connect with server success."), 0) << LogTail(st.Log());
            ASSERT_TRUE(csms.WaitEvent("connect", 0, nullptr));
            if (c.relink) {
                csms.Burst(c.burst, "a");
                ASSERT_GE(st.Log().WaitText(BurstText("a", c.burst - 1)), 0) << LogTail(st.Log());
                csms.Close();
                const int closed = st.Log().WaitText("LWS_CALLBACK_CLOSED");
                ASSERT_GE(closed, 0) << LogTail(st.Log());
                ASSERT_GE(st.Log().WaitText("Connect with server success.", static_cast<size_t>(closed)), 0) << LogTail(st.Log());
                ASSERT_TRUE(csms.WaitEvent("connect", 1, nullptr)) << LogTail(st.Log());
                for (int i = 0; i < c.burst; ++i) expected += BurstText("a", i);
            }
            csms.Burst(c.burst, "m");
            const int openAt = c.openAfter >= 0 ? c.openAfter : c.burst - 1;
            // Its log line (held for the OCPP client, or lost).
            ASSERT_GE(st.Log().WaitText(BurstText("m", openAt)), 0) << LogTail(st.Log());
            for (int i = 0; i < c.burst; ++i) expected += BurstText("m", i);
        }
        PipeClient pipe;
        ASSERT_TRUE(pipe.Open(st.Root()));
        const std::string last = c.burst > 0 ? BurstText("m", c.burst - 1) : expected;
        ASSERT_TRUE(pipe.WaitFor(last)) << LogTail(st.Log()) << pipe.Data().substr(0, 2000);
        // Nothing more comes of it: a status written late would stand behind the last message.
        if (!c.csms) {
            const size_t from = st.Log().LineCount();
            ASSERT_GE(st.Log().WaitText("Connect with server error", from), 0);
        } else {
            ASSERT_TRUE(pipe.Write("GetConnectStatus"));
            ASSERT_TRUE(pipe.WaitFor(kStatus1, 2)) << pipe.Data().substr(0, 2000);
            expected += kStatus1;
        }
        const std::string got = pipe.Data();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "what the pipe holds is not the status, then every message in order:\n"
                                     << got.substr(0, 2000);
        EXPECT_EQ(st.Log().Count("is not read: dropped"), 0);
    }
}

}  // namespace

namespace {

// The link's library context is kept from one attempt to the next; a client certificate and key
// installed while the CSMS refuses the station for want of one are used from the next attempt on,
// and once they are taken away the next attempts offer none.
TEST_F(DunvikE2E, ClientCertificateInstalledLaterIsUsedFromTheNextAttempt) {
    Csms csms;
    ASSERT_TRUE(csms.Start({"--cert", Cert("good.crt"), "--key", Cert("good.key"), "--client-ca", Cert("ca.crt")}));
    Station st;
    (void)!system(("cp " + Cert("ca.crt") + " " + st.Path("/etc/ssl/certs/test-ca.pem")).c_str());
    st.Config(LinkConfig(csms.Port(), {{"ssl_on", "1"}}));
    ASSERT_TRUE(st.Start(10));
    // Installed as a certificate tool would: written beside, then renamed into place.
    const auto install = [&](const std::string& name) {
        for (const char* part : {"key", "crt"}) {
            const std::string to = st.Path(std::string("/etc/ssl/certs/client/cert.") + part);
            ASSERT_EQ(system(("cp " + Cert(name + "." + part) + " " + to + ".new && mv " + to + ".new " + to).c_str()), 0);
        }
    };
    const int first = st.Log().WaitText("Connect with server error");
    ASSERT_GE(first, 0) << LogTail(st.Log());
    ASSERT_GE(st.Log().WaitText("Connect with server error", static_cast<size_t>(first) + 1), 0) << LogTail(st.Log());
    EXPECT_EQ(csms.CountEvents("connect"), 0);

    install("client");
    Csms::Event connect;
    ASSERT_TRUE(csms.WaitEvent("connect", 0, &connect)) << LogTail(st.Log());
    EXPECT_NE(connect.fields["peercert"].find("CP001"), std::string::npos) << connect.fields["peercert"];

    // Taken away: the next attempts after the link drops offer none and are refused again.
    for (const char* part : {"crt", "key"}) {
        ASSERT_EQ(unlink(st.Path(std::string("/etc/ssl/certs/client/cert.") + part).c_str()), 0);
    }
    const size_t linked = st.Log().LineCount();
    csms.Close();
    const int refused = st.Log().WaitText("Connect with server error", linked);
    ASSERT_GE(refused, 0) << LogTail(st.Log());
    ASSERT_GE(st.Log().WaitText("Connect with server error", static_cast<size_t>(refused) + 1), 0) << LogTail(st.Log());
    EXPECT_EQ(csms.CountEvents("connect"), 1);

    install("client");
    ASSERT_TRUE(csms.WaitEvent("connect", 1, &connect)) << LogTail(st.Log());
    EXPECT_NE(connect.fields["peercert"].find("CP001"), std::string::npos) << connect.fields["peercert"];
}

}  // namespace
