// Decode and encode time per message of the codec, for the messages of a session of each
// protocol: ISO 15118-2, DIN SPEC 70121 and the supportedAppProtocol handshake that precedes both.
// Inputs are the golden vectors: "minimal" (mandatory content, as in a charging loop) and "full"
// (every optional element, header signature included).
//
//   exi_bench [--details] [--compare-only] [--rounds N] [Google Benchmark flags]
//
// Prints one table per protocol (message, stream size, decode and encode ns for both kinds);
// --details also prints Google Benchmark's own lines. The default minimum time per figure is
// 0.05 s (the whole run takes some 20 s); --benchmark_min_time overrides it.
//
// Then, where the build holds the codec of commit 989c0a5 (taken from git; -DEXI_OLD_REF=<commit>
// at configure time takes another), one more table: the real DIN captures and the whole golden
// din+iso1 set, decoded and encoded by the former codec and by the current one in turn, message by
// message, with the ratios of the two (--compare-only runs just that table; --rounds N sets its
// rounds, default 11; on a busy machine some hundred rounds give steady ratios).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "exi_codec.hpp"
#ifdef EXI_OLD_REF
#include "exi_old.hpp"
#endif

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


#ifdef EXI_OLD_REF
// ---- the former codec beside the current one ----

struct Message {
    exi_old::Schema schema;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string json_value(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\": \"";
    const size_t at = line.find(k);
    if (at == std::string::npos) return {};
    const size_t v = at + k.size();
    return line.substr(v, line.find('"', v) - v);
}

// Every record of a vector file (its schema field names the set: apphand, din or iso1).
void load_messages(const std::string& file, std::vector<Message>* out) {
    std::ifstream in(std::string(EXI_VECTOR_DIR) + "/" + file);
    if (!in) throw std::runtime_error("cannot read " + std::string(EXI_VECTOR_DIR) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string schema = json_value(line, "schema");
        Message m;
        if (schema == "apphand") {
            m.schema = exi_old::kAppHand;
        } else if (schema == "din") {
            m.schema = exi_old::kDin;
        } else if (schema == "iso1") {
            m.schema = exi_old::kIso1;
        } else {
            continue;
        }
        m.bytes = from_hex(json_value(line, "hex"));
        out->push_back(std::move(m));
    }
}

// The current codec behind the same interface as the former one.
struct NewDocs {
    std::unique_ptr<appHandEXIDocument> app{new appHandEXIDocument};
    std::unique_ptr<dinEXIDocument> din{new dinEXIDocument};
    std::unique_ptr<iso1EXIDocument> iso{new iso1EXIDocument};
    void* get(exi_old::Schema s) {
        return s == exi_old::kAppHand ? static_cast<void*>(app.get())
                                      : s == exi_old::kDin ? static_cast<void*>(din.get()) : static_cast<void*>(iso.get());
    }
};

int new_decode(exi_old::Schema schema, const uint8_t* data, size_t size, void* doc) {
    exi_bitstream_t s;
    exi_bitstream_init(&s, const_cast<uint8_t*>(data), size, 0);
    switch (schema) {
        case exi_old::kAppHand: return decode_appHandExiDocument(&s, static_cast<appHandEXIDocument*>(doc));
        case exi_old::kDin: return decode_dinExiDocument(&s, static_cast<dinEXIDocument*>(doc));
        case exi_old::kIso1: return decode_iso1ExiDocument(&s, static_cast<iso1EXIDocument*>(doc));
    }
    return -1;
}

int new_encode(exi_old::Schema schema, const void* doc, uint8_t* out, size_t cap, size_t* len) {
    exi_bitstream_t s;
    exi_bitstream_init(&s, out, cap, 0);
    int rc = -1;
    switch (schema) {
        case exi_old::kAppHand: rc = encode_appHandExiDocument(&s, static_cast<const appHandEXIDocument*>(doc)); break;
        case exi_old::kDin: rc = encode_dinExiDocument(&s, static_cast<const dinEXIDocument*>(doc)); break;
        case exi_old::kIso1: rc = encode_iso1ExiDocument(&s, static_cast<const iso1EXIDocument*>(doc)); break;
    }
    *len = s.pos;
    return rc;
}

struct OldDocs {
    std::unique_ptr<unsigned char[]> app{new unsigned char[exi_old::doc_size(exi_old::kAppHand)]};
    std::unique_ptr<unsigned char[]> din{new unsigned char[exi_old::doc_size(exi_old::kDin)]};
    std::unique_ptr<unsigned char[]> iso{new unsigned char[exi_old::doc_size(exi_old::kIso1)]};
    void* get(exi_old::Schema s) {
        return s == exi_old::kAppHand ? app.get() : s == exi_old::kDin ? din.get() : iso.get();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Comparison {
    double oldDecode = 0, newDecode = 0, oldEncode = 0, newEncode = 0;  // ns per message
    double decodeRatio = 0, encodeRatio = 0, bothRatio = 0;               // medians of the rounds' ratios
    size_t failures = 0;                                                  // messages the codecs did not agree on
};

// Times `reps` runs of f after one untimed run (which brings that codec's
// tables and record into the cache); ns per run.
template <class F>
double timed(int reps, F f, int* bad) {
    using Clock = std::chrono::steady_clock;
    *bad |= f();
    const auto a = Clock::now();
    for (int i = 0; i < reps; ++i) *bad |= f();
    const auto b = Clock::now();
    return std::chrono::duration<double, std::nano>(b - a).count() / reps;
}

// Each round takes every message in turn and times it through the former
// codec, then through the current one (decode, then encode of the decoded
// record), so both meet the same load of this shared machine; the median of
// the rounds stands for the figure.
Comparison compare(const std::vector<Message>& messages, int rounds) {
    OldDocs od;
    NewDocs nd;
    auto oldDecode = [&od](const Message& m) {
        size_t consumed = 0;
        return exi_old::decode(m.schema, m.bytes.data(), m.bytes.size(), od.get(m.schema), &consumed) != 0 ? 1 : 0;
    };
    auto oldEncode = [&od](const Message& m, uint8_t* out, size_t cap, size_t* len) {
        return exi_old::encode(m.schema, od.get(m.schema), out, cap, len) != 0 ? 1 : 0;
    };
    auto newDecode = [&nd](const Message& m) {
        return new_decode(m.schema, m.bytes.data(), m.bytes.size(), nd.get(m.schema)) != 0 ? 1 : 0;
    };
    auto newEncode = [&nd](const Message& m, uint8_t* out, size_t cap, size_t* len) {
        return new_encode(m.schema, nd.get(m.schema), out, cap, len) != 0 ? 1 : 0;
    };
    Comparison c;
    std::vector<double> od_ns, nd_ns, oe_ns, ne_ns, dr, er, br;
    std::vector<std::vector<uint8_t>> oldOut(messages.size()), newOut(messages.size());
    std::vector<uint8_t> out(65536);
    constexpr int reps = 8;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        double t[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < messages.size(); ++i) {
            const Message& m = messages[i];
            size_t len = 0;
            t[0] += timed(reps, [&] { return oldDecode(m); }, &failures);
            t[2] += timed(reps, [&] { return oldEncode(m, out.data(), out.size(), &len); }, &failures);
            if (r == 0) oldOut[i].assign(out.begin(), out.begin() + static_cast<long>(len));
            t[1] += timed(reps, [&] { return newDecode(m); }, &failures);
            t[3] += timed(reps, [&] { return newEncode(m, out.data(), out.size(), &len); }, &failures);
            if (r == 0) newOut[i].assign(out.begin(), out.begin() + static_cast<long>(len));
        }
        const double n = static_cast<double>(messages.size());
        od_ns.push_back(t[0] / n);
        nd_ns.push_back(t[1] / n);
        oe_ns.push_back(t[2] / n);
        ne_ns.push_back(t[3] / n);
        dr.push_back(t[0] / t[1]);
        er.push_back(t[2] / t[3]);
        br.push_back((t[0] + t[2]) / (t[1] + t[3]));
    }
    // Both codecs must write the bytes that were read (a capture may carry padding after the end).
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::vector<uint8_t>& in = messages[i].bytes;
        if (oldOut[i] != newOut[i] || newOut[i].size() > in.size() || !std::equal(newOut[i].begin(), newOut[i].end(), in.begin())) {
            ++c.failures;
        }
    }
    c.failures += static_cast<size_t>(failures);
    c.oldDecode = median(od_ns);
    c.newDecode = median(nd_ns);
    c.oldEncode = median(oe_ns);
    c.newEncode = median(ne_ns);
    c.decodeRatio = median(dr);
    c.encodeRatio = median(er);
    c.bothRatio = median(br);
    return c;
}

void print_comparison(int rounds) {
    std::vector<Message> captures, golden;
    load_messages("captures-din.jsonl", &captures);
    load_messages("din.jsonl", &golden);
    load_messages("iso1.jsonl", &golden);
    std::printf("\nEXI codec against the codec of commit %s (built from git; both run in turn, message by message;\n"
                "mean ns per message, median of %d rounds; ratio = former / current, both = decode and encode;\n"
                "differing: messages that the two did not both decode and write back to the bytes read)\n",
                EXI_OLD_REF, rounds);
    std::printf("  %-34s | %8s | %9s %9s %6s | %9s %9s %6s | %6s | %s\n", "set", "messages", "dec old", "dec new",
                "ratio", "enc old", "enc new", "ratio", "both", "differing");
    const struct {
        const char* name;
        const std::vector<Message>* messages;
    } sets[] = {{"real DIN captures (apphand + din)", &captures}, {"golden din + iso1", &golden}};
    for (const auto& set : sets) {
        const Comparison c = compare(*set.messages, rounds);
        std::printf("  %-34s | %8zu | %9.0f %9.0f %5.2fx | %9.0f %9.0f %5.2fx | %5.2fx | %zu\n", set.name,
                    set.messages->size(), c.oldDecode, c.newDecode, c.decodeRatio, c.oldEncode, c.newEncode, c.encodeRatio,
                    c.bothRatio, c.failures);
    }
    std::fflush(stdout);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    bool details = false;
    bool minTimeGiven = false;
    bool compareOnly = false;
    int rounds = 11;
    std::vector<char*> args = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--details") == 0) {
            details = true;
            continue;
        }
        if (std::strcmp(argv[i], "--compare-only") == 0) {
            compareOnly = true;
            continue;
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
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
    if (!compareOnly) {
        BothReporter reporter(details);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
#ifdef EXI_OLD_REF
    try {
        print_comparison(rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exi_bench: %s\n", e.what());
        return 1;
    }
#else
    (void)rounds;
    if (compareOnly) std::printf("exi_bench: this build holds no former codec to compare with (no git history)\n");
#endif
    return 0;
}
