// The command line of the platform layer's benchmarks: options "-x N" that each set one number.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace zq_bench {

// Sets the number of each option given ("-s 5" into *options.at("-s")). Options of Google
// Benchmark (--benchmark_...), which scripts/run-benchmarks hands to every program, are passed
// over. false for anything else (the caller prints its usage).
inline bool ReadNumberOptions(int argc, char** argv, const std::map<std::string, int*>& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark", 0) == 0) continue;
        auto option = options.find(a);
        if (option == options.end() || i + 1 >= argc) return false;
        *option->second = std::atoi(argv[++i]);
    }
    return true;
}

}  // namespace zq_bench
