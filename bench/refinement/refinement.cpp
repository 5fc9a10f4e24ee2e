// Speed and memory of the text refinement rules on dictation-sized and cap-sized inputs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>

#include "platform/linux/tokenizer/StringTokenizerMecab.h"
#include "refinement/JapaneseEditFilter.h"
#include "refinement/ReferenceAlignment.h"
#include "refinement/TextPostProcessor.h"
#include "text/UnicodeText.h"

// ---- Peak heap use, counted by replacing the global allocator of this program ---------------------

namespace {

// Bytes requested through new and not yet deleted, and the highest value that sum has reached.
// Block headers, malloc's own overhead and memory taken directly from malloc are not included.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

// The header takes a full max_align_t, not just a size_t, so that the returned pointer keeps the
// alignment new must give. Where that type has 32 bytes, a request for 100 allocates 132, returns
// the address 32 bytes in and counts 100.
void* counted(size_t size) {
    // A size header in front of each block lets delete subtract what new added.
    auto* block = static_cast<size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block) {
        throw std::bad_alloc();
    }
    *block = size;
    // fetch_add returns the value before the addition, so the size is added once more to get the
    // new total.
    const int64_t live = liveBytes.fetch_add(int64_t(size)) + int64_t(size);
    int64_t peak = peakBytes.load();
    // Raises the peak without a lock. A failed exchange reloads peak with the value another thread
    // stored, and the loop ends as soon as that is at least live.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

// Accepts only null or a pointer from counted(), as it steps back to the header. The size has to
// be read before the block is freed.
void released(void* pointer) {
    if (!pointer) {
        return;
    }
    auto* block = reinterpret_cast<size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    liveBytes.fetch_sub(int64_t(*block));
    std::free(block);
}

// Peak of the heap above what was live when the measurement started.
template <typename F> int64_t peakHeapOf(F&& work) {
    const int64_t before = liveBytes.load();
    // Drops any earlier, higher peak, such as one from building the inputs. With 1000 bytes live
    // and a peak of 1600 during the work the result is 600, even if setup once reached 5000.
    // Measurements must not overlap, since they share this one peak.
    peakBytes.store(before);
    work();
    return peakBytes.load() - before;
}

} // namespace

// These replacements belong together: memory from counted() has to end in released() whichever
// form of delete is chosen, because the pointer handed out is not the one malloc returned.
void* operator new(size_t size) {
    return counted(size);
}
void* operator new[](size_t size) {
    return counted(size);
}
void operator delete(void* pointer) noexcept {
    released(pointer);
}
void operator delete[](void* pointer) noexcept {
    released(pointer);
}
// The size passed in is ignored; the header holds the amount that was added.
void operator delete(void* pointer, size_t) noexcept {
    released(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    released(pointer);
}

namespace {

using namespace quillet;

// ---- Inputs ----------------------------------------------------------------------------------------

const std::vector<std::string> kSentences = {
    "えーと、会議は3時からじゃなくて4時からです。",
    "お世話になっております。",
    "資料を送ります",
    "きょうは晴れですね、",
    "漢字の5時が多いので確認してください。",
    "Swiftのコードを見直しました。",
    "あのー、来週対応します",
    "はい、わかりました。",
};

// Appends random sentences until there are enough graphemes, then cuts to exactly that number,
// possibly in mid-sentence. The engine's output is used directly with a modulo, so a seed gives
// the same text on every run.
std::string japaneseTranscript(size_t characters, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out;
    while (text::graphemeLength(out) < characters) {
        out += kSentences[random() % kSentences.size()];
    }
    return text::graphemePrefix(out, characters);
}

// Counts bytes, which equal characters here because the text is pure ASCII.
std::string englishTranscript(size_t characters) {
    const std::string piece = "um, so I think we should, uh, move the meeting to three pm  you know \n";
    std::string out = "so, basically, ";
    while (out.size() < characters) {
        out += piece;
    }
    return out.substr(0, characters);
}

// A rewrite of `raw` as a model would make it: punctuation added and restyled, a few words swapped.
std::string rewritten(const std::string& raw, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<std::string> characters = text::graphemes(raw);
    std::string out;
    for (const std::string& c : characters) {
        // Of 100 rolls, 0 to 2 insert a comma before the character, 3 and 4 drop it, 5 and 6
        // replace it, and the other 93 leave it as it is. The result can thus be shorter or longer
        // than the input.
        const uint32_t roll = random() % 100;
        if (roll < 3) {
            out += "、";
        } else if (roll < 5) {
            continue;
        } else if (roll < 7) {
            out += "誤";
            continue;
        }
        out += c;
    }
    return out;
}

// Gives each distinct grapheme a number in order of first appearance. The map is shared between
// the two texts, so equal characters get equal numbers in both: "ああい" becomes 0, 0, 1 and a
// following "いう" becomes 1, 2. NFC makes differently encoded forms of one character count as
// equal.
std::vector<uint32_t> numbered(const std::string& text, std::map<std::string, uint32_t>& numbers) {
    std::vector<uint32_t> out;
    for (const std::string& c : text::graphemes(text)) {
        out.push_back(numbers.try_emplace(text::nfc(c), uint32_t(numbers.size())).first->second);
    }
    return out;
}

// The two texts as sequences of numbers; they are comparable only when numbered with the same map.
struct AlignmentInput {
    std::vector<uint32_t> x;
    std::vector<uint32_t> y;
};

// 2,000 x 2,000: the largest alignment the edit filter attempts. `related` pairs a transcript with its
// rewrite; otherwise two independent transcripts.
AlignmentInput capInput(bool related) {
    std::map<std::string, uint32_t> numbers;
    const std::string raw = japaneseTranscript(2000, 7);
    // The rewrite may come out short of 2,000 graphemes, so raw is appended before the cut: a
    // rewrite of 1,990 is filled up with the first 10 graphemes of raw.
    const std::string other =
        related ? text::graphemePrefix(rewritten(raw, 11) + raw, 2000) : japaneseTranscript(2000, 99);
    AlignmentInput input{numbered(raw, numbers), numbered(other, numbers)};
    if (JapaneseEditFilter::diff(input.x, input.y) != JapaneseEditFilter::referenceDiff(input.x, input.y)) {
        std::abort(); // a speed figure for a wrong answer is worthless
    }
    return input;
}

// ---- Benchmarks ------------------------------------------------------------------------------------

void BM_AlignmentAtCap(benchmark::State& state) {
    const AlignmentInput input = capInput(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(JapaneseEditFilter::diff(input.x, input.y));
    }
    // The peak comes from one extra run after the timed loop. The inputs are already live by then,
    // so only what diff itself allocates is counted.
    state.counters["peak_heap_bytes"] =
        double(peakHeapOf([&] { benchmark::DoNotOptimize(JapaneseEditFilter::diff(input.x, input.y)); }));
}
BENCHMARK(BM_AlignmentAtCap)->ArgName("related")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same inputs and measurements as BM_AlignmentAtCap, for referenceDiff, so the two rows can be
// compared directly.
void BM_ReferenceAlignmentAtCap(benchmark::State& state) {
    const AlignmentInput input = capInput(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(JapaneseEditFilter::referenceDiff(input.x, input.y));
    }
    state.counters["peak_heap_bytes"] = double(
        peakHeapOf([&] { benchmark::DoNotOptimize(JapaneseEditFilter::referenceDiff(input.x, input.y)); }));
}
BENCHMARK(BM_ReferenceAlignmentAtCap)->ArgName("related")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ProcessJapanese2000(benchmark::State& state) {
    const std::string transcript = japaneseTranscript(2000, 3);
    // None of the spoken forms occurs literally in kSentences, so the entries do not stand for
    // text that is there to be replaced.
    std::vector<DictionaryEntry> dictionary(3);
    dictionary[0].spoken = "すいふと";
    dictionary[0].replacement = "Swift";
    dictionary[1].spoken = "くいれっと";
    dictionary[1].replacement = "Quillet";
    dictionary[2].spoken = "会義";
    dictionary[2].replacement = "会議";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            TextPostProcessor::process(transcript, dictionary, true, RecognitionLanguage::japanese));
    }
}
BENCHMARK(BM_ProcessJapanese2000)->Unit(benchmark::kMicrosecond);

void BM_ProcessEnglish2000(benchmark::State& state) {
    const std::string transcript = englishTranscript(2000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            TextPostProcessor::process(transcript, {}, false, RecognitionLanguage::english));
    }
}
BENCHMARK(BM_ProcessEnglish2000)->Unit(benchmark::kMicrosecond);

// The whole merge (tokenizing both texts with MeCab, aligning, judging every hunk) on dictation sizes.
void BM_MergeDictation(benchmark::State& state) {
    // The argument is the length of the raw text in graphemes; the rewrite deviates from it a
    // little. Both are made before timing starts.
    const std::string raw = japaneseTranscript(size_t(state.range(0)), 5);
    const std::string polished = rewritten(raw, 13);
    const platform::StringTokenizerMecab tokenizer; // load the dictionary outside the measurement
    for (auto _ : state) {
        benchmark::DoNotOptimize(JapaneseEditFilter::merge(raw, polished, tokenizer));
    }
}
BENCHMARK(BM_MergeDictation)->ArgName("chars")->Arg(50)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
