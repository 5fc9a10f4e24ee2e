/*
 * Runs post-processing and validation on several threads at once and compares each result with one
 * computed beforehand on a single thread. The expected results are complete before the first
 * thread starts and are only read after that, so the threads need no lock for them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "refinement/JapaneseEditFilter.h"
#include "refinement/JapaneseTokenizer.h"
#include "refinement/PolishedTextValidator.h"
#include "refinement/TextPostProcessor.h"

namespace quillet {
namespace {

struct Work {
    std::string transcript;
    std::string rewrite;
    RecognitionLanguage language;
};

// The rules share compiled patterns, the tagger and the romanizer prototype between threads; each
// call must still see only its own input.
TEST(Refinement, ConcurrentCallsGiveTheSameResults) {
    const Work work[] = {
        {"えーと、会議は3時からじゃなくて4時からです", "会議は4時からです。", RecognitionLanguage::japanese},
        {"漢字の5時が多い まる", "漢字の誤字が多い。", RecognitionLanguage::japanese},
        {"きょうですね", "今日", RecognitionLanguage::japanese},
        {"um, so I think we should go", "I think we should go.", RecognitionLanguage::english},
    };
    auto run = [&](const Work& w) {
        const std::string raw = TextPostProcessor::process(w.transcript, {}, true, w.language);
        const std::string polished = TextPostProcessor::process(w.rewrite, {}, true, w.language);
        return std::pair{
            raw, PolishedTextValidator::accepted(raw, polished, w.language, test::japaneseTokenizer())};
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
    for (const Work& w : work) {
        expected.push_back(run(w));
    }

    // One counter per thread: distinct ints can be written at the same time without a race, which
    // would not hold for the packed bits of a vector<bool>.
    std::vector<int> mismatches(8, 0);
    {
        // The jthreads join when this block ends, so the counters are final before they are read
        // below.
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < mismatches.size(); ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < 40; ++k) {
                    // Neighbouring threads start on different cases: thread 1 takes 1, 2, 3, 0 and
                    // so on. Over 40 rounds each thread runs each of the four cases ten times.
                    const size_t index = (t + size_t(k)) % std::size(work);
                    mismatches[t] += run(work[index]) != expected[index] ? 1 : 0;
                }
            });
        }
    }
    for (const int count : mismatches) {
        EXPECT_EQ(count, 0);
    }
}

} // namespace
} // namespace quillet
