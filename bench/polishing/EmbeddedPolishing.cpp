// The embedded language model as the user meets it, for a catalogued checkpoint:
//  - latency: key release -> polished text (the polishing call, the post-processing of the answer and
//    the validator) for 60-character Japanese and 20-word English utterances, with the instructions
//    prepared during the recording, as the controller does (p50/p95 over repeated dictations);
//  - quality: on bench/polishing/quality-set.json (dictated transcripts and clean references), per
//    language, how often the validator accepts the rewrite and how often the accepted text is closer
//    to the reference than the cleaned transcript (character edit distance);
//  - resident memory with the model loaded; with --whisper and a Whisper checkpoint's folder, also
//    with that recognizer loaded beside it and run once, as the program holds both.
//
//   taskset -c 0,1 build/bench/polishing/bench_EmbeddedPolishing smollm2-135m-instruct [repetitions [folder]]
//       [--whisper DIR]
//
// The checkpoint is fetched into the test-model cache (scripts/fetch-test-model) and converted there.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>

#include <nlohmann/json.hpp>

#include "model/LanguageAsset.h"
#include "platform/linux/llm/LanguageModelLlama.h"
#include "platform/linux/speech/SpeechAnalyzerWhisper.h"
#include "platform/linux/speech/WhisperModelConverter.h"
#include "platform/linux/tokenizer/StringTokenizerMecab.h"
#include "refinement/PolishedTextValidator.h"
#include "refinement/PolishingService.h"
#include "refinement/PromptBuilder.h"
#include "refinement/TextPostProcessor.h"
#include "support/TestSupport.h"
#include "text/UnicodeText.h"

#include <cmath>
#include <cstring>

namespace {

using namespace quillet;
using namespace std::chrono_literals;

// Runs the fetch script with the repository, the revision and then each file's path as arguments,
// and waits for it without a time limit, since a first download can take long. The script's
// trimmed standard output is taken as the checkpoint's folder. On a non-zero exit its error output
// is passed on and the path stays empty, which main turns into exit code 1.
std::filesystem::path fetchCheckpoint(const LanguageAsset& asset) {
    QStringList arguments = {QString::fromStdString(asset.repository),
                             QString::fromStdString(asset.revision)};
    for (const LanguageAssetFile& file : asset.files) {
        arguments << QString::fromStdString(file.path);
    }
    QProcess fetch;
    fetch.start(QStringLiteral(QUILLET_SOURCE_DIR "/scripts/fetch-test-model"), arguments);
    fetch.waitForFinished(-1);
    if (fetch.exitCode() != 0) {
        std::fprintf(stderr, "%s\n", fetch.readAllStandardError().constData());
        return {};
    }
    return fetch.readAllStandardOutput().trimmed().toStdString();
}

// Looks up one line of the process's status by its prefix and returns the number in it, in kB. The
// field has to include its colon: for "VmRSS:" the cut is at 6 + 1, past the tab, and stol skips
// the padding and stops before " kB". Gives -1 when no line starts with the field.
long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::strlen(field) + 1));
        }
    }
    return -1;
}

// Levenshtein distance in code points, not bytes: one wrong kanji costs 1, not the 3 bytes it
// takes in UTF-8. Both texts are compared as they are, so case, spaces and punctuation count as
// edits too. If one text is empty, the result is the length of the other.
std::size_t editDistance(const std::string& a, const std::string& b) {
    const QList<uint> x = QString::fromStdString(a).toUcs4();
    const QList<uint> y = QString::fromStdString(b).toUcs4();
    // One row stands for the whole table: before step i it holds the distances from the first i -
    // 1 characters of x to every prefix of y. It has one cell more than y has characters, so
    // back() is valid for an empty y as well.
    std::vector<std::size_t> row(std::size_t(y.size()) + 1);
    for (std::size_t j = 0; j < row.size(); ++j) {
        row[j] = j;
    }
    for (qsizetype i = 1; i <= x.size(); ++i) {
        // The cell up and to the left is overwritten before it is needed, so it is carried along
        // in a variable. For "ab" against "b" the row starts as 0 1, becomes 1 1 after "a" and 2 1
        // after "b", where the match takes the carried 1 at no cost: distance 1, the deleted "a".
        std::size_t diagonal = row[0];
        row[0] = std::size_t(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[std::size_t(j)];
            row[std::size_t(j)] =
                std::min({above + 1, row[std::size_t(j) - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

// The instructions depend on the language alone, so repeated dictations in one language prepare
// the same text. Anything but Japanese gets the English instruction.
std::string baseFor(RecognitionLanguage language) {
    return std::string(language == RecognitionLanguage::japanese ? PromptBuilder::baseInstruction
                                                                 : PromptBuilder::englishBaseInstruction);
}

// What one dictation leaves behind for the latency and the quality report. When the outcome is not
// a polished text, rewritten stays empty and result unset; when the validator refuses, rewritten
// still holds the refused text so that it can be printed.
struct Dictation {
    std::string cleaned;
    std::string rewritten;             // the model's answer after the post-processor
    std::optional<std::string> result; // what the validator lets through
    PolishingOutcome::Kind kind = PolishingOutcome::Kind::unavailable;
    double milliseconds = 0;
};

// One dictation after the recording: the instructions were prepared while the user spoke (waited for
// here, as a recording of a few seconds covers it), then the clock runs from the key release.
Dictation dictate(PolishingService& service, platform::LanguageModelLlama& model,
                  const platform::StringTokenizer& tokenizer, const std::string& transcript,
                  RecognitionLanguage language, std::uint64_t generation) {
    const std::string instructions = baseFor(language);
    // Read before prepare is called: the wait below looks for a count above this one, and a
    // warm-up that ended before the count was read would go unnoticed.
    const int warmUps = model.finishedWarmUps();
    test::runTask(service.prepare(instructions, generation), 600s);
    test::waitFor([&] { return model.finishedWarmUps() > warmUps; }, 600s);

    // Everything from here to the reading of the clock is charged to the user's wait: the clean-up
    // of the transcript, the model's answer, the clean-up of that answer and the validator. The
    // preparation above stays out of it.
    QElapsedTimer clock;
    clock.start();
    Dictation d;
    d.cleaned = TextPostProcessor::process(transcript, {}, false, language);
    const std::optional<PolishingOutcome> outcome =
        test::runTask(service.polish(d.cleaned, instructions, language, generation, 60), 120s);
    if (outcome) {
        d.kind = outcome->kind;
        if (outcome->kind == PolishingOutcome::Kind::polished) {
            d.rewritten = TextPostProcessor::process(outcome->text, {}, false, language);
            // The validator compares against the cleaned transcript, not the raw one, so both
            // sides have been through the same post-processor.
            d.result = PolishedTextValidator::accepted(d.cleaned, d.rewritten, language, tokenizer);
        }
    }
    d.milliseconds = double(clock.nsecsElapsed()) / 1e6;
    return d;
}

// One recording of a few seconds through the recognizer, so that its decoding state is allocated as
// it is during a dictation. Quiet noise: what it makes of it does not matter here.
void recognizeOnce(const std::filesystem::path& model) {
    using namespace platform;
    SpeechAnalyzerWhisper analyzer(model, "en");
    analyzer.setContext({});
    analyzer.prepareToAnalyze({16000, 1});
    auto input = std::make_shared<AnalyzerInputStream>();
    std::uint32_t seed = 1;
    // 5 * 16000 / 1024 is 78 in whole numbers, so 78 blocks of 1024 samples go in, 79872 samples
    // or just under 5 s.
    for (int block = 0; block < 5 * 16000 / 1024; ++block) {
        auto buffer = std::make_shared<AudioPcmBuffer>(AudioFormat{16000, 1}, 1024);
        buffer->setFrameLength(1024);
        float* samples = buffer->floatChannelData(0);
        for (int i = 0; i < 1024; ++i) {
            // A small generator with a fixed seed, so every run decodes the same noise. The upper
            // 16 bits give 0 to 65535, shifted to -32768 to 32767 and scaled to about -0.01 to
            // 0.01 of full scale.
            seed = seed * 1664525u + 1013904223u;
            samples[i] = float(int(seed >> 16) - 32768) / 32768.0f * 0.01f;
        }
        input->yield(buffer);
    }
    // The stream is filled and closed before the analyzer starts, so the input has a definite end.
    input->finish();
    analyzer.start(input);
    auto results = analyzer.results();
    // The results are thrown away, but they have to be read to the end: the memory figure printed
    // after this call is meant to include a finished recognition.
    while (results->next()) {
    }
}

// Nearest-rank percentile: the result is a measured value, never an average of two. With 20
// values, p = 0.5 gives ceil(10) - 1 = 9, the tenth smallest, and p = 0.95 gives index 18, the
// nineteenth. The values must not be empty, and p has to be above 0. They are taken by value, so
// sorting leaves the caller's list in its order.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, std::size_t(std::ceil(p * double(values.size()))) - 1);
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Line buffering, so that each result shows at once even when the output goes to a pipe or a
    // file; a run can take many minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> positional;
    std::filesystem::path whisperFolder;
    for (int i = 1; i < argc; ++i) {
        // The option may stand anywhere; what remains keeps its order as model, repetitions and
        // folder.
        if (std::string_view(argv[i]) == "--whisper" && i + 1 < argc) {
            whisperFolder = argv[++i];
        } else {
            positional.emplace_back(argv[i]);
        }
    }
    const std::string id = !positional.empty() ? positional[0] : languageModelAssets().front().id;
    // At least one repetition, also for 0 or for text that atoi reads as 0: the percentiles and
    // the maximum below need at least one time.
    const int repetitions = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 4;
    // The id has to be in the catalogue even when a folder is given, because the display name
    // comes from the asset.
    const LanguageAsset* asset = findLanguageAsset(id);
    if (!asset) {
        std::fprintf(stderr, "unknown model %s\n", id.c_str());
        return 2;
    }
    // A third argument names a folder to run instead of the cached checkpoint (another conversion).
    const std::filesystem::path folder =
        positional.size() > 2 ? std::filesystem::path(positional[2]) : fetchCheckpoint(*asset);
    if (folder.empty()) {
        return 1;
    }
    // Taken before the tokenizer and the model exist, so that the later figure can be read against
    // it.
    const long baseline = statusKilobytes("VmRSS:");
    const platform::StringTokenizerMecab tokenizer;
    platform::LanguageModelLlama::Options options;
    options.model = folder;
    options.displayName = asset->displayName;
    // Shared with the service: the service sends the requests, while this program reads the
    // warm-up count and the token statistics from the same object.
    auto model = std::make_shared<platform::LanguageModelLlama>(options);
    PolishingService service(model);
    // Raised before each dictation, in the latency part and the quality part alike, so no two
    // dictations carry the same number.
    std::uint64_t generation = 0;

    // Loading (and converting, the first time) is not part of a dictation.
    QElapsedTimer loading;
    loading.start();
    test::runTask(service.prewarm(RecognitionLanguage::japanese), 600s);
    // The memory figure below is read only after this wait, when the instructions have been
    // evaluated and not merely queued.
    test::waitFor([&] { return model->finishedWarmUps() > 0; }, 600s);
    std::printf("model %s: loaded and Japanese instructions evaluated in %lld ms\n", id.c_str(),
                static_cast<long long>(loading.elapsed()));
    std::printf("resident memory with the model loaded: %.0f MB (process before loading: %.0f MB)\n",
                double(statusKilobytes("VmRSS:")) / 1024, double(baseline) / 1024);
    if (!whisperFolder.empty()) {
        std::filesystem::path whisperModel;
        try {
            whisperModel = platform::WhisperModelConverter::ensureConverted(whisperFolder);
        } catch (...) {
            std::fprintf(stderr, "could not convert the Whisper checkpoint in %s\n", whisperFolder.c_str());
            return 1;
        }
        platform::SpeechAnalyzerWhisper::preload(whisperModel);
        std::printf("resident memory with the recognizer in %s loaded beside it: %.0f MB\n",
                    whisperFolder.c_str(), double(statusKilobytes("VmRSS:")) / 1024);
        recognizeOnce(whisperModel);
        std::printf("resident memory after one recognition: %.0f MB\n",
                    double(statusKilobytes("VmRSS:")) / 1024);
    }

    // Neighbouring literals join into one utterance and only a comma ends it, so these are five
    // texts; a lost comma would silently merge two. The fillers and spoken corrections give the
    // model something to remove.
    const std::vector<std::string> japanese = {
        "えーと次の会議は午後3時からじゃなくて4時からに変更になりましたので会議室の予約と資料の準備をなるべく"
        "早めにお"
        "願いします",
        "あのー先週お送りした見積もりの件ですがえー金額と納期を少し見直しましたので改めて内容をご確認いただけ"
        "ますでしょうか皆さん",
        "お世話になっておりますえーと来月の展示会の件でですね会場の場所と開始時間と当日の集合の場所をあらため"
        "てお知らせしますので",
        "なんか新しいシステムの使い方がよく分からないのでえー今度の水曜日の午後に説明会を開いてもらえると本当"
        "にとても助かりますね",
        "えー本日の作業は予定どおり終わりましたいや一部だけ明日に持ち越しになりましたので皆さんどうかご了承く"
        "ださいませよろしくね",
    };
    const std::vector<std::string> english = {
        "um i wanted to let you know that the meeting tomorrow is moved to four because the room is busy",
        "hi anna thanks for the update i will review the draft tonight and send you all my comments by "
        "tomorrow",
        "uh could you please check whether the invoice was paid last week or no wait the week before that "
        "one",
        "basically we need three more people for the project so i think we should post the job this friday "
        "please",
        "well the train was delayed again so i will be about twenty minutes late for our call this afternoon "
        "sorry",
    };
    // With the default of 4 repetitions each language gives 4 * 5 = 20 times. Japanese runs first,
    // the language whose instructions were warmed up above.
    for (const auto& [name, language, texts] :
         {std::tuple{"Japanese", RecognitionLanguage::japanese, japanese},
          std::tuple{"English", RecognitionLanguage::english, english}}) {
        std::vector<double> times;
        int overLimit = 0;
        for (int r = 0; r < repetitions; ++r) {
            for (const std::string& text : texts) {
                const Dictation d = dictate(service, *model, tokenizer, text, language, ++generation);
                times.push_back(d.milliseconds);
                overLimit += d.milliseconds > 4000 ? 1 : 0;
                // Texts and token counts are printed for the first round only; the times of all
                // rounds count. The statistics belong to the latest request, so they are read
                // before the next dictation replaces them.
                if (r == 0) {
                    const platform::LanguageModelLlama::RequestStatistics tokens = model->lastRequest();
                    std::printf("  [%s %zu chars, %lld ms, %s; tokens: %d instructions ready, %d read, %d "
                                "generated] %s\n",
                                name, text::graphemeLength(text), static_cast<long long>(d.milliseconds),
                                d.result ? "accepted" : "raw", tokens.reusedTokens, tokens.evaluatedTokens,
                                tokens.generatedTokens, d.rewritten.c_str());
                }
            }
        }
        std::printf(
            "%s latency over %zu dictations: p50 %.0f ms, p95 %.0f ms, max %.0f ms; over the 4 s limit: %d\n",
            name, times.size(), percentile(times, 0.5), percentile(times, 0.95),
            *std::max_element(times.begin(), times.end()), overLimit);
    }

    std::ifstream setFile(QUILLET_SOURCE_DIR "/bench/polishing/quality-set.json");
    const nlohmann::json set = nlohmann::json::parse(setFile);
    // Each language goes through the whole set and skips the other's items, so the counts below
    // are per language.
    for (const char* code : {"ja", "en"}) {
        const RecognitionLanguage language =
            std::string_view(code) == "ja" ? RecognitionLanguage::japanese : RecognitionLanguage::english;
        int total = 0, accepted = 0, closer = 0, changed = 0;
        for (const nlohmann::json& item : set) {
            if (item["language"] != code) {
                continue;
            }
            ++total;
            const std::string reference = item["reference"];
            const Dictation d =
                dictate(service, *model, tokenizer, item["transcript"], language, ++generation);
            // The baseline is the cleaned transcript, what the user would get without the model,
            // so clean-up alone earns the model nothing.
            const std::size_t before = editDistance(d.cleaned, reference);
            if (d.result) {
                ++accepted;
                const std::size_t after = editDistance(*d.result, reference);
                // Strictly closer: with 5 edits before, 3 after counts, while 5 after does not. A
                // rewrite that leaves the text as it was is therefore accepted but not closer.
                closer += after < before ? 1 : 0;
                changed += *d.result != d.cleaned ? 1 : 0;
            }
            std::printf("  [%s %s] %s -> %s\n", code, d.result ? "accepted" : "raw", d.cleaned.c_str(),
                        d.rewritten.c_str());
        }
        // The two shares have different bases: of 20 items with 15 accepted and 9 closer, this
        // prints 75% and 60%. The lower bound of 1 prevents a division by zero when a language has
        // no items or nothing was accepted.
        std::printf(
            "%s quality: accepted %d/%d (%.0f%%); accepted and closer to the reference %d/%d (%.0f%%)\n",
            code, accepted, total, 100.0 * accepted / std::max(total, 1), closer, accepted,
            100.0 * closer / std::max(accepted, 1));
    }
    // The high-water mark of the whole process, so it also covers the recognizer if one was
    // loaded, and any passing peak while loading.
    std::printf("peak resident memory: %.0f MB\n", double(statusKilobytes("VmHWM:")) / 1024);
    return 0;
}
