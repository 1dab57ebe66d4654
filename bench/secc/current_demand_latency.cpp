// CurrentDemand latency: request sent to response read, as the vehicle sees it, over TCP and over
// TLS on loopback. The station side is the real session machinery in this process (the TCP and
// TLS servers on ::1, SeccSession with its 10 ms turn, whose pause wakes on the request, the
// ISO 15118-2 states) against the simulated controller, whose control pilot follows the session
// as a car's would; the vehicle is the test EV with one long DC session per transport.
//
//   current_demand_latency [-n REQUESTS] [-t tcp|tls|both] [-l LOG_LEVEL]
//
// Prints one table: median, 90th and 99th percentile, maximum and mean per transport, with the budgets next
// to them (250 ms per CurrentDemand response; the targets: a median of at most 1 ms and a 99th
// percentile of at most 3 ms, since a request is answered as it arrives, not at the next 10 ms
// turn), and a reference line: the same percentiles of a plain 10 ms sleep on this machine, taken
// while the sessions ran (what an answer that waited for the next turn would cost). The station's log goes to a file in a
// temporary directory, as it would on the station, so that the figures include its cost.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "JxUtils.h"
#include "config/config.h"
#include "debug_log.h"
#include "EVSE/dummy/dummyEVSE.h"
#include "e2e_piloted_gun.h"
#include "e2e_station.h"
#include "mono_clock.h"
#include "secc_main.h"
#include "session/session_manage.h"
#include "station_path.h"
#include "test_ev.h"

namespace {

constexpr double kResponseBudgetMs = 250.0;  // CurrentDemand processing budget of the state
constexpr double kTurnMs = 10.0;             // session thread interval
constexpr double kMedianTargetMs = 1.0;      // request to response, median
constexpr double kP99TargetMs = 3.0;         // request to response, 99th percentile

using e2e::PilotedGun;

struct Options {
    int requests = 10000;
    bool tcp = true;
    bool tls = true;
    std::string logLevel = "6";
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-n" && hasValue) {
            o->requests = std::atoi(argv[++i]);
            if (o->requests < 1) return false;
        } else if (a == "-t" && hasValue) {
            const std::string t = argv[++i];
            if (t != "tcp" && t != "tls" && t != "both") return false;
            o->tcp = t != "tls";
            o->tls = t != "tcp";
        } else if (a == "-l" && hasValue) {
            o->logLevel = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

struct Figures {
    size_t count = 0;
    double medianMs = 0, p90Ms = 0, p99Ms = 0, maxMs = 0, meanMs = 0;
    size_t overBudget = 0;  // responses slower than the 250 ms budget
};

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1];
}

Figures Summarise(std::vector<double> ms) {
    Figures f;
    f.count = ms.size();
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.medianMs = Percentile(ms, 50);
    f.p90Ms = Percentile(ms, 90);
    f.p99Ms = Percentile(ms, 99);
    f.maxMs = ms.back();
    f.meanMs = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    f.overBudget = static_cast<size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > kResponseBudgetMs; }));
    return f;
}

// The machine's own share of the tail: a thread that sleeps one session turn (10 ms) again and
// again while a session runs, as the session thread does, and records how long each sleep took.
// Its percentiles next to the session's tell apart what the station adds from what the scheduler
// and timers of this machine add.
class SleepProbe {
public:
    void Start() {
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const int64_t start = station::MonoClock::MonoNowUs();
                std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(kTurnMs * 1000)));
                m_ms.push_back(static_cast<double>(station::MonoClock::MonoNowUs() - start) / 1000.0);
            }
        });
    }
    // Stops the thread and appends its samples to `out`.
    void Stop(std::vector<double>* out) {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        out->insert(out->end(), m_ms.begin(), m_ms.end());
        m_ms.clear();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<double> m_ms;  // written by the probe thread only, read after join
};

class Bench {
public:
    explicit Bench(const Options& o) : m_options(o) {}

    // Removes the temporary directory (configuration, TLS identity, the station's log).
    void RemoveFiles() {
        if (m_dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }

    // Configuration, log file, the simulated gun and both servers on ::1 with free ports.
    bool SetUp() {
        std::string tmpl = StationPath("/tmp/secc_latency_XXXXXX");
        if (mkdtemp(&tmpl[0]) == nullptr) return Fail("no temporary directory");
        m_dir = tmpl;

        // One log file large enough for the whole run, so that no rotation notice interrupts the
        // table on standard output.
        std::string logBase = m_dir + "/secc_";
        std::string logSize = "268435456";
        std::vector<char*> args = {const_cast<char*>("bench"), const_cast<char*>("-DL"), &logBase[0],
                                   const_cast<char*>("-DS"), &logSize[0], const_cast<char*>("-Dl"),
                                   &m_options.logLevel[0]};
        // The logging module confirms each option on standard output: into a file beside the log,
        // so that the table stays clean.
        std::fflush(stdout);
        const int savedOut = dup(STDOUT_FILENO);
        const int null = open((m_dir + "/log-options.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        DebugInitFromArgs(static_cast<int>(args.size()), args.data());
        std::fflush(stdout);
        if (savedOut >= 0) dup2(savedOut, STDOUT_FILENO);
        if (null >= 0) close(null);
        if (savedOut >= 0) close(savedOut);

        m_configPath = m_dir + "/secc.ini";
        if (!e2e::WriteConfigFile(m_configPath, {})) return Fail("sample configuration config/secc.ini not found");
        m_config = new SeccConfigs(m_configPath.c_str());
        if (!m_config->LoadConfig()) return Fail("configuration does not load");
        g_sessionManage.SetConfigs(m_config);

        m_gun = new PilotedGun;
        m_gun->SetConfigs(*m_config);
        m_gun->SetSessionRegistry(&g_sessionManage);
        m_gun->SetEVSE_ID(m_config->m_EVSE_ID.c_str());
        e2e::InstallGun(m_gun);
        e2e::InstallStationStates();
        m_tcp = new TCP_Server;
        m_tcp->SetLinks(StationLinks());
        m_tcp->SetPort(0);
        if (!m_tcp->Initialize()) return Fail("TCP server does not start");

        // A throw-away TLS identity of the station, made with the openssl command.
        m_tlsCert = m_dir + "/secc_cert.pem";
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                 "-subj /CN=secc-bench -days 2 -keyout '" + m_dir + "/secc_key.pem' -out '" +
                                 m_tlsCert + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return Fail("openssl could not make the TLS identity");
        m_tls = new TLS_Server;
        m_tls->SetLinks(StationLinks());
        m_tls->SetPort(0);
        m_tls->SetFiles({m_tlsCert, m_tlsCert, m_dir + "/secc_key.pem", ""});
        if (!m_tls->Initialize()) return Fail("TLS server does not start");
        return true;
    }

    // One DC session with `requests` CurrentDemand requests; the round-trip times in ms.
    bool Run(bool tls, std::vector<double>* ms, double* seconds, std::vector<double>* sleepMs) {
        // SLAC as done: the vehicle on ::1 is the matched one.
        e2e::MatchLoopbackVehicle(*m_gun);

        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = tls ? m_tls->m_port : m_tcp->m_port;
        cfg.tls = tls;
        cfg.tlsRootFile = tls ? m_tlsCert : "";
        cfg.energy = testev::EvEnergy::kDc;
        cfg.chargeLoops = m_options.requests;
        cfg.log = [](const std::string&) {};
        testev::TestEv ev(cfg);
        SleepProbe probe;
        probe.Start();
        const int64_t start = station::MonoClock::MonoNowMs();
        const testev::EvSessionResult r = ev.RunSession();
        probe.Stop(sleepMs);
        *seconds = static_cast<double>(station::MonoClock::MonoNowMs() - start) / 1000.0;
        if (r.rc != 0) return Fail(std::string(tls ? "TLS" : "TCP") + " session failed: " + r.error);
        for (const auto* m : r.Find("CurrentDemandReq")) {
            if (m->response == "CurrentDemandRes") ms->push_back(static_cast<double>(m->rttUs) / 1000.0);
        }
        // The session ends on its own thread: wait until the gun is free for the next one.
        e2e::WaitGunFree(*m_gun, 5000);
        return true;
    }

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "current_demand_latency: %s\n", why.c_str());
        return false;
    }

    Options m_options;
    std::string m_dir, m_configPath, m_tlsCert;
    // Owned for the life of the process: the servers' threads and the adapter pointer outlive
    // main's locals (the station itself never deletes them either).
    SeccConfigs* m_config = nullptr;
    PilotedGun* m_gun = nullptr;
    TCP_Server* m_tcp = nullptr;
    TLS_Server* m_tls = nullptr;
};

// The 1, 5 and 15 minute load averages: the tail of the figures depends on what else runs.
std::string LoadAverage() {
    std::string text = e2e::ReadFile("/proc/loadavg");
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
    return end == std::string::npos ? text : text.substr(0, end);
}

void PrintRow(const char* name, const Figures& f, double seconds) {
    const bool ok = f.medianMs <= kMedianTargetMs && f.p99Ms <= kP99TargetMs;
    std::printf("  %-9s %8zu %10.2f %10.2f %10.2f %10.2f %10.2f %9zu   %-9s %8.1f\n", name, f.count, f.medianMs,
                f.p90Ms, f.p99Ms, f.maxMs, f.meanMs, f.overBudget, ok ? "yes" : "NO", seconds);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [-n REQUESTS] [-t tcp|tls|both] [-l LOG_LEVEL]\n", argv[0]);
        return 2;
    }
    Bench bench(options);
    if (!bench.SetUp()) {
        bench.RemoveFiles();
        _exit(1);
    }

    struct Row {
        const char* name;
        bool tls;
        Figures figures;
        double seconds = 0;
        bool ok = false;
    };
    std::vector<Row> rows;
    if (options.tcp) rows.push_back({"TCP", false, {}});
    if (options.tls) rows.push_back({"TLS", true, {}});
    std::vector<double> sleepMs;
    for (Row& row : rows) {
        std::vector<double> ms;
        row.ok = bench.Run(row.tls, &ms, &row.seconds, &sleepMs);
        row.figures = Summarise(ms);
    }

    std::printf("\nCurrentDemand request to response on loopback (::1), simulated controller, %d requests "
                "per transport\n",
                options.requests);
    std::printf("  budget: %.0f ms per response; targets: median at most %.0f ms, 99th percentile at most %.0f ms\n",
                kResponseBudgetMs, kMedianTargetMs, kP99TargetMs);
    std::printf("  machine: %u processors, load average %s\n", std::thread::hardware_concurrency(),
                LoadAverage().c_str());
    std::printf("  %-9s %8s %10s %10s %10s %10s %10s %9s   %-9s %8s\n", "transport", "requests", "median ms",
                "p90 ms", "p99 ms", "max ms", "mean ms", "> 250 ms", "target ok", "run s");
    int rc = 0;
    for (const Row& row : rows) {
        if (!row.ok) {
            std::printf("  %-9s  session failed (see above)\n", row.name);
            rc = 1;
            continue;
        }
        PrintRow(row.name, row.figures, row.seconds);
    }
    const Figures sleep = Summarise(sleepMs);
    std::printf("  reference: a %.0f ms sleep on this machine during the runs (%zu): median %.2f, p90 %.2f, p99 %.2f, "
                "max %.2f ms\n",
                kTurnMs, sleep.count, sleep.medianMs, sleep.p90Ms, sleep.p99Ms, sleep.maxMs);
    std::fflush(stdout);
    bench.RemoveFiles();
    // The servers' and sessions' threads still run: leave without static destructors, as secc does.
    _exit(rc);
}
