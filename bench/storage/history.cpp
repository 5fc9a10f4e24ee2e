// The whole history is encoded and rewritten on every change; at the largest limit that is 10,000
// items. These measure that cost and the start-up read.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <unistd.h>

#include "storage/HistoryStore.h"
#include "storage/WordloomHistory.h"

namespace {

using namespace quillet;

// The fixed seed gives the same mix of Japanese and English texts on every run; only the ids
// differ.
WordloomHistory largeHistory() {
    std::mt19937 rng(1);
    WordloomHistory h;
    const std::string ja = "今日の会議は午後三時からに変更になりました。資料は前日までに共有します。";
    const std::string en =
        "The meeting moves to three in the afternoon; I will share the slides the day before.";
    for (int i = 0; i < 10000; ++i) {
        const std::string& text = (rng() % 2) ? ja : en;
        // Dates step by 37.25, so most have a fraction to encode. The two text fields differ by a
        // spoken filler, so both are stored in full.
        h.items.push_back(HistoryItem{Uuid::random(), Date{8e8 + i * 37.25}, "Kate", "えーと " + text, text});
    }
    return h;
}

// The directory is made once per process and shared by the benchmarks here. mkdtemp fills in the X
// characters inside pattern, and the path copies the result before pattern is destroyed.
std::filesystem::path benchFile() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
        return std::filesystem::path(mkdtemp(pattern.data()));
    }();
    return dir / "Wordloom" / "history.json";
}

void BM_EncodeAndSave10000(benchmark::State& state) {
    const WordloomHistory h = largeHistory();
    const auto file = benchFile();
    // Encoding stays inside the loop because a change to the history pays for both steps.
    for (auto _ : state) {
        HistoryStore::save(h.encoded(), file);
    }
    state.counters["bytes"] = double(std::filesystem::file_size(file));
}
BENCHMARK(BM_EncodeAndSave10000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The encoding alone, without the write and the flush to disk.
void BM_Encode10000(benchmark::State& state) {
    const WordloomHistory h = largeHistory();
    for (auto _ : state) {
        // Keeps the compiler from discarding a result nobody reads.
        benchmark::DoNotOptimize(h.encoded());
    }
}
BENCHMARK(BM_Encode10000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ReadAndLoad10000(benchmark::State& state) {
    const auto file = benchFile();
    // Writes its own file, so it also works when a filter leaves out the save benchmark.
    HistoryStore::save(largeHistory().encoded(), file);
    for (auto _ : state) {
        WordloomHistory h = WordloomHistory::load(HistoryStore::read(file));
        benchmark::DoNotOptimize(h);
        // Guards against timing a load that came back with fewer items.
        if (h.items.size() != 10000) {
            state.SkipWithError("history did not load");
        }
    }
}
BENCHMARK(BM_ReadAndLoad10000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
