// Decode and encode time per message of the codec, for the messages of a session of each
// protocol: ISO 15118-2, DIN SPEC 70121 and the supportedAppProtocol handshake that precedes both.
// Inputs are the golden vectors: "minimal" (mandatory content, as in a charging loop) and "full"
// (every optional element, header signature included).
//
//   exi_bench [--details] [Google Benchmark flags]
//
// Prints one table per protocol (message, stream size, decode and encode ns for both kinds);
// --details also prints Google Benchmark's own lines. The default minimum time per figure is
// 0.05 s (the whole run takes some 20 s); --benchmark_min_time overrides it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "exi_codec.hpp"

namespace {

constexpr const char* kKinds[] = {"minimal", "full"};

// The messages of each protocol in the order a session meets them, then the rest.
const std::vector<std::string> kIsoMessages = {
    "SessionSetup", "ServiceDiscovery", "ServiceDetail", "PaymentServiceSelection", "PaymentDetails",
    "Authorization", "ChargeParameterDiscovery", "CableCheck", "PreCharge", "PowerDelivery",
    "CurrentDemand", "ChargingStatus", "MeteringReceipt", "WeldingDetection", "SessionStop",
    "CertificateInstallation", "CertificateUpdate"};
const std::vector<std::string> kDinMessages = {
    "SessionSetup", "ServiceDiscovery", "ServiceDetail", "ServicePaymentSelection", "PaymentDetails",
    "ContractAuthentication", "ChargeParameterDiscovery", "CableCheck", "PreCharge", "PowerDelivery",
    "CurrentDemand", "ChargingStatus", "MeteringReceipt", "WeldingDetection", "SessionStop",
    "CertificateInstallation", "CertificateUpdate"};
const std::vector<std::string> kHandshakeMessages = {"supportedAppProtocol"};

// The stream of the first vector of that message and kind; empty when the file has none.
std::vector<uint8_t> vector_bytes(const std::string& file, const std::string& message, const std::string& kind) {
    std::ifstream in(std::string(EXI_VECTOR_DIR) + "/" + file);
    if (!in) throw std::runtime_error("cannot read " + std::string(EXI_VECTOR_DIR) + "/" + file);
    std::string line;
    const std::string key = "\"message\": \"" + message + "\", \"kind\": \"" + kind + "\"";
    while (std::getline(in, line)) {
        if (line.find(key) == std::string::npos) continue;
        const size_t at = line.find("\"hex\": \"");
        if (at == std::string::npos) break;
        const size_t h = at + 8;
        const std::string hex = line.substr(h, line.find('"', h) - h);
        std::vector<uint8_t> out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    return {};
}

template <class Doc, int (*Dec)(exi_bitstream_t*, Doc*)>
void decode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> in = bytes;
    auto doc = std::make_unique<Doc>();
    for (auto _ : state) {
        exi_bitstream_t s;
        exi_bitstream_init(&s, in.data(), in.size(), 0);
        if (Dec(&s, doc.get()) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(doc.get());
    }
    state.SetLabel(std::to_string(bytes.size()));
}

template <class Doc, int (*Dec)(exi_bitstream_t*, Doc*), int (*Enc)(exi_bitstream_t*, const Doc*)>
void encode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> in = bytes;
    auto doc = std::make_unique<Doc>();
    exi_bitstream_t s;
    exi_bitstream_init(&s, in.data(), in.size(), 0);
    if (Dec(&s, doc.get()) != 0) {
        state.SkipWithError("decode failed");
        return;
    }
    std::vector<uint8_t> out(65536);
    for (auto _ : state) {
        exi_bitstream_init(&s, out.data(), out.size(), 0);
        if (Enc(&s, doc.get()) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::to_string(bytes.size()));
}

// Registers "<set>/<kind>/<message>/decode|encode" for the Req and Res of every message.
template <class Doc, int (*Dec)(exi_bitstream_t*, Doc*), int (*Enc)(exi_bitstream_t*, const Doc*)>
void register_set(const char* set, const char* file, const std::vector<std::string>& messages) {
    for (const char* kind : kKinds) {
        for (const std::string& base : messages) {
            for (const char* suffix : {"Req", "Res"}) {
                const std::string message = base + suffix;
                const std::vector<uint8_t> bytes = vector_bytes(file, message, kind);
                if (bytes.empty()) continue;  // shown as "-" in the table
                const std::string name = std::string(set) + "/" + kind + "/" + message;
                benchmark::RegisterBenchmark((name + "/decode").c_str(),
                                             [bytes](benchmark::State& st) { decode<Doc, Dec>(st, bytes); });
                benchmark::RegisterBenchmark((name + "/encode").c_str(),
                                             [bytes](benchmark::State& st) { encode<Doc, Dec, Enc>(st, bytes); });
            }
        }
    }
}

// Collects every figure and prints one table per protocol at the end.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median stands for the figure.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            Cell& c = m_cells[run.benchmark_name().substr(0, run.benchmark_name().find("_median"))];
            if (run.error_occurred) {
                c.error = run.error_message;
                continue;
            }
            c.ns = run.GetAdjustedRealTime() * NsPerUnit(run.time_unit);
            c.bytes = run.report_label;
        }
    }

    void Finalize() override {
        std::printf("\nEXI decode and encode per message (ns per message; golden vectors: minimal = mandatory "
                    "content, full = every optional element)\n");
        PrintSet("ISO 15118-2 (urn:iso:15118:2:2013:MsgDef)", "iso1", kIsoMessages);
        PrintSet("DIN SPEC 70121 (urn:din:70121:2012:MsgDef)", "din", kDinMessages);
        PrintSet("supportedAppProtocol handshake (both protocols)", "apphand", kHandshakeMessages);
        std::fflush(stdout);
    }

private:
    struct Cell {
        double ns = -1;
        std::string bytes;
        std::string error;
    };

    static double NsPerUnit(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kSecond: return 1e9;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kMicrosecond: return 1e3;
            default: return 1;
        }
    }

    std::string Figure(const std::string& name) const {
        auto it = m_cells.find(name);
        if (it == m_cells.end()) return "-";
        if (!it->second.error.empty()) return "FAIL";
        char text[32];
        std::snprintf(text, sizeof(text), "%.0f", it->second.ns);
        return text;
    }
    std::string Bytes(const std::string& name) const {
        auto it = m_cells.find(name + "/decode");
        return it == m_cells.end() || it->second.bytes.empty() ? "-" : it->second.bytes;
    }

    void PrintSet(const char* title, const std::string& set, const std::vector<std::string>& messages) const {
        // Nothing of this set ran (a --benchmark_filter): no table.
        bool any = false;
        for (const auto& cell : m_cells) any = any || cell.first.compare(0, set.size() + 1, set + "/") == 0;
        if (!any) return;
        std::printf("\n%s\n", title);
        std::printf("  %-32s | %-29s | %-29s\n", "", "minimal", "full");
        std::printf("  %-32s | %7s %10s %10s | %7s %10s %10s\n", "message", "bytes", "decode ns", "encode ns",
                    "bytes", "decode ns", "encode ns");
        for (const std::string& base : messages) {
            for (const char* suffix : {"Req", "Res"}) {
                const std::string message = base + suffix;
                const std::string minimal = set + "/minimal/" + message;
                const std::string full = set + "/full/" + message;
                std::printf("  %-32s | %7s %10s %10s | %7s %10s %10s\n", message.c_str(), Bytes(minimal).c_str(),
                            Figure(minimal + "/decode").c_str(), Figure(minimal + "/encode").c_str(),
                            Bytes(full).c_str(), Figure(full + "/decode").c_str(), Figure(full + "/encode").c_str());
            }
        }
    }

    std::map<std::string, Cell> m_cells;
};

// The table collects the figures and, with --details, Google Benchmark's console lines as well.
class BothReporter : public benchmark::BenchmarkReporter {
public:
    explicit BothReporter(bool details) : m_details(details), m_console(benchmark::ConsoleReporter::OO_Tabular) {}
    bool ReportContext(const Context& context) override {
        m_table.ReportContext(context);
        return !m_details || m_console.ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        m_table.ReportRuns(runs);
        if (m_details) m_console.ReportRuns(runs);
    }
    void Finalize() override {
        if (m_details) m_console.Finalize();
        m_table.Finalize();
    }

private:
    bool m_details;
    TableReporter m_table;
    benchmark::ConsoleReporter m_console;
};

}  // namespace

int main(int argc, char** argv) {
    bool details = false;
    bool minTimeGiven = false;
    std::vector<char*> args = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--details") == 0) {
            details = true;
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_min_time", 20) == 0) minTimeGiven = true;
        args.push_back(argv[i]);
    }
    static char minTime[] = "--benchmark_min_time=0.05";
    if (!minTimeGiven) args.insert(args.begin() + 1, minTime);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);

    try {
        register_set<iso1EXIDocument, decode_iso1ExiDocument, encode_iso1ExiDocument>("iso1", "iso1.jsonl", kIsoMessages);
        register_set<dinEXIDocument, decode_dinExiDocument, encode_dinExiDocument>("din", "din.jsonl", kDinMessages);
        register_set<appHandEXIDocument, decode_appHandExiDocument, encode_appHandExiDocument>("apphand", "apphand.jsonl",
                                                                                              kHandshakeMessages);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exi_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    BothReporter reporter(details);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
