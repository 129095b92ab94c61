// The C++ side of the page protocol: building and serialising a 2000-element snapshot, and
// a frame's batch of changes. The page side (click round trip, snapshot rendering) is
// measured in Chromium by bench_ui_page.
#include <benchmark/benchmark.h>

#include "platform/engine/Player.h"
#include "platform/ui/Document.h"

using namespace parlivo::platform::ui;

static void Fill(Document& doc, int n) {
    auto box = std::make_shared<Element>();
    box->SetName("list");
    for (int i = 0; i < n; ++i) {
        auto l = std::make_shared<Label>();
        l->AddToClassList("item");
        l->SetStyle("height", "40px");
        l->SetText("item " + std::to_string(i));
        box->Add(l);
    }
    doc.Root().Add(box);
}

static void BM_Snapshot2000(benchmark::State& state) {
    parlivo::platform::engine::Player player(parlivo::platform::engine::Player::Options{true});
    Document doc;
    Fill(doc, 2000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = doc.Snapshot().dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot2000)->Unit(benchmark::kMillisecond);

static void BM_FrameBatch(benchmark::State& state) {
    parlivo::platform::engine::Player player(parlivo::platform::engine::Player::Options{true});
    Document doc;
    Fill(doc, 2000);
    doc.SetJournaling(true);
    auto* list = doc.Root().ChildAt(0);
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) list->ChildAt(static_cast<std::size_t>(i))->SetText("changed " + std::to_string(round));
        ++round;
        auto text = doc.TakeChanges().dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FrameBatch)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
