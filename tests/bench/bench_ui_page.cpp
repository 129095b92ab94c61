// The page in Chromium over loopback: click to applied change round trip (target: median
// under one frame, p95 under two) and a 2000-element snapshot built, sent and rendered
// (target: under 200 ms); the meeting screen's bubble list at 100 and 2000 bubbles, where
// adding a bubble and scrolling must cost the page and the connection the same at both
// sizes. The measuring runs in tests/e2e/roundtrip.mjs and tests/e2e/bubbles.mjs; this
// program reports their numbers as benchmark counters.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

// Runs a measuring script of tests/e2e and returns its JSON answer, the line that starts with {"key.
static nlohmann::json Measure(benchmark::State& state, const std::string& script, const std::string& key) {
    std::string cmd = std::string("cd ") + PARLIVO_SOURCE_DIR + " && PARLIVO_BUILD_DIR=" + PARLIVO_SOURCE_DIR +
                      "/build node tests/e2e/" + script + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        state.SkipWithError("cannot run node");
        return nullptr;
    }
    std::string out;
    std::array<char, 4096> buf;
    while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    int rc = ::pclose(pipe);
    // The last line that is the script's JSON answer ({"key":...}).
    std::string line;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("{\"" + key, 0) == 0) line = l;
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (rc != 0 || j.is_discarded()) {
        state.SkipWithError(("measurement failed: " + out.substr(0, 300)).c_str());
        return nullptr;
    }
    return j;
}

static void BM_PageRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        auto j = Measure(state, "roundtrip.mjs", "roundtrip");
        if (j.is_null()) return;
        state.counters["roundtrip_median_ms"] = j["roundtrip_median_ms"].get<double>();
        state.counters["roundtrip_p95_ms"] = j["roundtrip_p95_ms"].get<double>();
        state.counters["snapshot2000_ms"] = j["snapshot2000_ms"].get<double>();
    }
}
BENCHMARK(BM_PageRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// Counters per list size (n100_..., n2000_...): add_ms (command to rendered bubble),
// add_page_ms (the page applying the batches and measuring, until the list has followed its
// end), add_received/add_sent (bytes to and from the page), add_batch_bytes, scroll_frame_ms
// (one frame of a hand scroll), scroll_page_ms, scroll_sent (bytes the page sends for it),
// scroll_geom_items (elements it reports as moved). The two sizes should agree.
static void BM_MeetingBubbles(benchmark::State& state) {
    for (auto _ : state) {
        auto j = Measure(state, "bubbles.mjs", "bubbles");
        if (j.is_null()) return;
        for (auto& [size, m] : j["bubbles"].items()) {
            auto& add = m["add"];
            auto& scroll = m["scroll"];
            state.counters[size + "_elements"] = m["elements"].get<double>();
            state.counters[size + "_add_ms"] = add["ms"].get<double>();
            state.counters[size + "_add_page_ms"] = add["pageMs"].get<double>();
            state.counters[size + "_add_batch_ms"] = add["perBatchMs"].get<double>();
            state.counters[size + "_add_received"] = add["received"].get<double>();
            state.counters[size + "_add_batch_bytes"] = add["perBatchBytes"].get<double>();
            state.counters[size + "_add_sent"] = add["sent"].get<double>();
            state.counters[size + "_scroll_frame_ms"] = scroll["frameMs"].get<double>();
            state.counters[size + "_scroll_page_ms"] = scroll["pageMs"].get<double>();
            state.counters[size + "_scroll_sent"] = scroll["sent"].get<double>();
            state.counters[size + "_scroll_geom_items"] = scroll["geomItems"].get<double>();
        }
    }
}
BENCHMARK(BM_MeetingBubbles)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
