// Common library benchmarks: the cost of a filtered-out log message (it must stay a few list
// walks and one comparison, before any formatting), a logged line into a file, CRC16 and base64.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base64.h"
#include "crc.h"
#include "debug_log.h"

namespace {

char g_dir[] = "/tmp/common_bench.XXXXXX";
bool g_haveDir = false;

// Log into a rotating file in a private temporary directory, once per process. Note: at more
// than 1 MiB per second, rotations fall into the same second and reopen the file that is already
// full, so each further line of that second rotates again; the figure below includes that.
void InitLogToTempFile() {
    static bool done = false;
    if (done) return;
    done = true;
    if (mkdtemp(g_dir) == nullptr) return;
    g_haveDir = true;
    const char* dir = g_dir;
    std::string base = std::string(dir) + "/secc_";
    std::string size = "1048576";
    std::string count = "2";
    std::vector<char*> argv = {const_cast<char*>("bench"), const_cast<char*>("-DL"), &base[0],
                               const_cast<char*>("-DS"), &size[0], const_cast<char*>("-DC"), &count[0],
                               const_cast<char*>("-DF"), const_cast<char*>("traced.cpp")};
    DebugInitFromArgs(static_cast<int>(argv.size()), argv.data());
}

void BM_DebugOutFilteredOut(benchmark::State& state) {
    InitLogToTempFile();
    int n = 0;
    for (auto _ : state) {
        DebugOut("session.cpp", "TskProc", 120, DBG_DEBUG, "S %d: value %d\n", 0, ++n);
    }
}
BENCHMARK(BM_DebugOutFilteredOut);

void BM_DebugOutToFile(benchmark::State& state) {
    InitLogToTempFile();
    int n = 0;
    for (auto _ : state) {
        DebugOut("session.cpp", "TskProc", 120, DBG_INFO, "S %d: value %d of a typical line\n", 0, ++n);
    }
}
BENCHMARK(BM_DebugOutToFile)->Threads(1)->Threads(4);

void BM_Crc16(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CRC16(data.data(), static_cast<uint16_t>(data.size()), Hi));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(16)->Arg(1024);

void BM_Base64Encode(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0xA5);
    for (auto _ : state) {
        char* text = base64_encode(data.data(), data.size());
        benchmark::DoNotOptimize(text);
        free(text);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(800);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_haveDir) {  // the log files of the run
        nftw(g_dir, [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
             FTW_DEPTH | FTW_PHYS);
    }
    return 0;
}
