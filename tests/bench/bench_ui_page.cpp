// The page in Chromium over loopback: click to applied change round trip (target: median
// under one frame, p95 under two) and a 2000-element snapshot built, sent and rendered
// (target: under 200 ms). The measuring runs in tests/e2e/roundtrip.mjs; this program
// reports its numbers as benchmark counters.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

static void BM_PageRoundTrip(benchmark::State& state) {
    std::string cmd = std::string("cd ") + PARLIVO_SOURCE_DIR + " && PARLIVO_BUILD_DIR=" + PARLIVO_SOURCE_DIR +
                      "/build node tests/e2e/roundtrip.mjs 2>&1";
    for (auto _ : state) {
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot run node");
            return;
        }
        std::string out;
        std::array<char, 4096> buf;
        while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
        int rc = ::pclose(pipe);
        auto line = out.substr(out.rfind("{\"roundtrip") == std::string::npos ? 0 : out.rfind("{\"roundtrip"));
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (rc != 0 || j.is_discarded()) {
            state.SkipWithError(("measurement failed: " + out.substr(0, 300)).c_str());
            return;
        }
        state.counters["roundtrip_median_ms"] = j["roundtrip_median_ms"].get<double>();
        state.counters["roundtrip_p95_ms"] = j["roundtrip_p95_ms"].get<double>();
        state.counters["snapshot2000_ms"] = j["snapshot2000_ms"].get<double>();
    }
}
BENCHMARK(BM_PageRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
