// Decode and encode time of the messages of a charging loop, per message, for
// ISO 15118-2 and DIN SPEC 70121: the "minimal" golden vectors (mandatory
// content, as in a charging loop) and the "full" ones (every optional element,
// header signature included).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "exi_codec.hpp"

namespace {

std::vector<uint8_t> vector_bytes(const std::string& file, const std::string& message, const std::string& kind) {
    std::ifstream in(std::string(EXI_VECTOR_DIR) + "/" + file);
    std::string line;
    const std::string key = "\"message\": \"" + message + "\", \"kind\": \"" + kind + "\"";
    while (std::getline(in, line)) {
        if (line.find(key) == std::string::npos) continue;
        size_t h = line.find("\"hex\": \"") + 8;
        std::string hex = line.substr(h, line.find('"', h) - h);
        std::vector<uint8_t> out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    throw std::runtime_error("no " + kind + " vector for " + message);
}

template <class Doc, int (*Dec)(exi_bitstream_t*, Doc*)>
void decode(benchmark::State& state, const char* file, const char* message, const char* kind) {
    std::vector<uint8_t> bytes = vector_bytes(file, message, kind);
    auto doc = std::make_unique<Doc>();
    for (auto _ : state) {
        exi_bitstream_t s;
        exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
        if (Dec(&s, doc.get()) != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(doc.get());
    }
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

template <class Doc, int (*Dec)(exi_bitstream_t*, Doc*), int (*Enc)(exi_bitstream_t*, const Doc*)>
void encode(benchmark::State& state, const char* file, const char* message, const char* kind) {
    std::vector<uint8_t> bytes = vector_bytes(file, message, kind);
    auto doc = std::make_unique<Doc>();
    exi_bitstream_t s;
    exi_bitstream_init(&s, bytes.data(), bytes.size(), 0);
    if (Dec(&s, doc.get()) != 0) state.SkipWithError("decode failed");
    std::vector<uint8_t> out(4096);
    for (auto _ : state) {
        exi_bitstream_init(&s, out.data(), out.size(), 0);
        if (Enc(&s, doc.get()) != 0) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

template <class Doc, int (*Dec)(exi_bitstream_t*, Doc*), int (*Enc)(exi_bitstream_t*, const Doc*)>
void register_set(const char* prefix, const char* file) {
    for (const char* kind : {"minimal", "full"}) {
        for (const char* message :
             {"SessionSetupReq", "ChargeParameterDiscoveryRes", "CurrentDemandReq", "CurrentDemandRes"}) {
            std::string name = std::string(prefix) + "/" + kind + "/" + message;
            benchmark::RegisterBenchmark((name + "/decode").c_str(),
                                         [=](benchmark::State& st) { decode<Doc, Dec>(st, file, message, kind); });
            benchmark::RegisterBenchmark((name + "/encode").c_str(), [=](benchmark::State& st) {
                encode<Doc, Dec, Enc>(st, file, message, kind);
            });
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_set<iso1EXIDocument, decode_iso1ExiDocument, encode_iso1ExiDocument>("iso1", "iso1.jsonl");
    register_set<dinEXIDocument, decode_dinExiDocument, encode_dinExiDocument>("din", "din.jsonl");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
