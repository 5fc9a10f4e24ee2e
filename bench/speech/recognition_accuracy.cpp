// Word error rate of the embedded recognizer over the recognition set (synthetic voices at 8 and
// 16 kHz through the capture converter, recorded clips, short commands), one decoder reused across all
// recordings in an order that changes voice and source format from one recording to the next. With
// --batch, pocketsphinx_batch (the stock batch decoder, same model) runs over the same audio files.
// With --held-out, the sentences and commands no setting was chosen on take the place of the set's
// (the recorded clips are left out): a setting worth keeping is no worse there. With --whisper and a
// model folder (a transformers checkpoint of Whisper, converted on first use), whisper.cpp decodes the
// same recordings beside PocketSphinx; with --japanese as well, it decodes the Japanese set instead
// (Open JTalk's voice) and the character error rate is reported, punctuation ignored.
//
//   bench_recognition_accuracy [--batch] [--held-out] [--keep DIR] [--whisper DIR [--japanese]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include <QCoreApplication>

#include "PulseTestServer.h"
#include "platform/linux/speech/SpeechAnalyzerPocketSphinx.h"
#include "platform/linux/speech/SpeechAnalyzerWhisper.h"
#include "platform/linux/speech/WhisperModelConverter.h"

using namespace quillet::test;
using quillet::platform::SpeechAnalyzerPocketSphinx;

namespace {

// Runs one recording through an analyzer of either kind, so both recognizers get identical input.
// The samples must already be 16 kHz mono, as nothing is resampled here. The whole recording is
// queued and closed before the analyzer starts, so a timing around this call measures processing
// and not the pace of a live microphone.
std::string decode(quillet::platform::SpeechAnalyzer& analyzer, const std::vector<float>& samples) {
    using namespace quillet::platform;
    analyzer.setContext({});
    analyzer.prepareToAnalyze({16000, 1});
    auto input = std::make_shared<AnalyzerInputStream>();
    for (std::size_t at = 0; at < samples.size(); at += 1024) {
        // The last block is cut to what is left: 2500 samples go in as 1024, 1024 and 452. An
        // empty recording yields no block, only the end of the stream.
        const auto frames = uint32_t(std::min<std::size_t>(1024, samples.size() - at));
        auto buffer = std::make_shared<AudioPcmBuffer>(AudioFormat{16000, 1}, frames);
        buffer->setFrameLength(frames);
        std::copy_n(samples.begin() + std::ptrdiff_t(at), frames, buffer->floatChannelData(0));
        input->yield(buffer);
    }
    input->finish();
    analyzer.start(input);
    std::string text;
    auto results = analyzer.results();
    // Only final results are joined; the others are provisional, and adding them would put words
    // into the text twice. The loop ends at the first empty result.
    while (auto result = results->next())
        if (result->isFinal)
            text += result->text;
    return text;
}

// Builds an analyzer for each recording, so a timing around this call includes its construction.
std::string decode(const std::vector<float>& samples) {
    SpeechAnalyzerPocketSphinx analyzer;
    return decode(analyzer, samples);
}

// Writes 16 kHz mono 16-bit PCM behind a 44-byte header, for the batch decoder or for listening.
// Numbers go out as they lie in memory, which matches the format's little-endian order only on a
// little-endian machine.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes plus the
    // data: one second is 32000 bytes of samples and gives 32036.
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // In order: length of the format block, PCM, one channel, sample rate, bytes per second (16000
    // * 2), bytes per frame, bits per sample. A change of rate or width has to change the derived
    // values along with it.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float s : samples) {
        // Clamped before scaling, because a sample beyond full scale would not fit 16 bits. 0.5
        // becomes 16384, and -1 becomes -32767, so the range is symmetric.
        const auto v = int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        out.write(reinterpret_cast<const char*>(&v), 2);
    }
}

// Counts words after normalizedWords has been applied. The count is the weight that turns a
// recording's error rate back into a number of errors.
std::size_t wordCount(const std::string& text) {
    std::istringstream in(normalizedWords(text));
    std::size_t n = 0;
    for (std::string w; in >> w;)
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool batch = false;
    bool heldOut = false;
    bool japanese = false;
    std::filesystem::path keep;
    std::filesystem::path whisperFolder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batch") == 0)
            batch = true;
        else if (std::strcmp(argv[i], "--held-out") == 0)
            heldOut = true;
        else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
            keep = argv[++i];
        else if (std::strcmp(argv[i], "--whisper") == 0 && i + 1 < argc)
            whisperFolder = argv[++i];
        else if (std::strcmp(argv[i], "--japanese") == 0)
            japanese = true;
    }
    std::filesystem::path whisperModel;
    // Conversion and loading are done and timed here, ahead of the decoding, so that they do not
    // fall into the first recording's time.
    if (!whisperFolder.empty()) {
        const auto begin = std::chrono::steady_clock::now();
        whisperModel = quillet::platform::WhisperModelConverter::ensureConverted(whisperFolder);
        quillet::platform::SpeechAnalyzerWhisper::preload(whisperModel);
        std::printf("whisper model %s ready in %.1f s\n", whisperFolder.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    // A run of its own that returns before the English set is built, so --batch, --held-out and
    // --keep have no effect on it.
    if (japanese) {
        if (whisperModel.empty()) {
            std::fprintf(stderr, "--japanese needs --whisper DIR\n");
            return 2;
        }
        double characters = 0, errors = 0, audioSeconds = 0, decodeSeconds = 0;
        for (const std::string& sentence : japaneseSentences()) {
            const RecognitionSample sample = japaneseSample(sentence);
            quillet::platform::SpeechAnalyzerWhisper analyzer(whisperModel, "ja");
            const auto begin = std::chrono::steady_clock::now();
            const std::string text = decode(analyzer, sample.speech);
            decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            audioSeconds += double(sample.speech.size()) / 16000.0;
            const double count = double(normalizedCharacters(sentence).size());
            const double rate = characterErrorRate(sentence, text);
            characters += count;
            // Errors are summed, not rates, so long sentences weigh more: 10% of 20 characters and
            // 0% of 30 make 2 errors in 50, or 4%, where the mean of the two rates would say 5%.
            errors += rate * count;
            std::printf("%5.1f%% | %s | %s\n", 100 * rate, sentence.c_str(), text.c_str());
        }
        std::printf("\njapanese: %zu sentences, %.0f characters, character errors %.1f%%\n",
                    japaneseSentences().size(), characters, 100 * errors / characters);
        std::printf("%.1f s of audio decoded in %.1f s\n", audioSeconds, decodeSeconds);
        return 0;
    }

    const auto& sentences = heldOut ? heldOutSentences() : dictationSentences();
    const auto& commands = heldOut ? heldOutCommands() : dictationCommands();
    std::vector<RecognitionSample> set;
    // Every voice speaks every sentence and every command: 2 voices, 10 sentences and 5 commands
    // would make 30 recordings.
    for (const std::string& voice : recognitionVoices()) {
        for (const std::string& sentence : sentences)
            set.push_back(synthesizedSample(sentence, voice, false));
        for (const std::string& command : commands)
            set.push_back(synthesizedSample(command, voice, true));
    }
    if (!heldOut)
        for (const auto& [file, transcript] : recordedClips())
            set.push_back(recordedSample(recordedClipDirectory() / file, transcript));
    // A fixed seed, so repeated runs of the same build decode in the same order and their figures
    // can be compared. The order also sets the file numbers: r0.wav is the first recording after
    // the shuffle.
    std::mt19937 shuffle(3);
    std::shuffle(set.begin(), set.end(), shuffle);

    TemporaryDirectory scratch;
    const std::filesystem::path directory = keep.empty() ? scratch.path() : keep;
    std::filesystem::create_directories(directory);
    // Transcripts are kept under the recording's name, so names have to be unique within the set:
    // a second recording of the same name would replace the first one's text.
    std::map<std::string, std::string> ours;
    std::map<std::string, std::string> whisper;
    double audioSeconds = 0;
    double decodeSeconds = 0;
    double whisperSeconds = 0;
    for (std::size_t i = 0; i < set.size(); ++i) {
        auto begin = std::chrono::steady_clock::now();
        ours[set[i].name] = decode(set[i].speech);
        decodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!whisperModel.empty()) {
            // Constructed before the clock is restarted, so whisperSeconds holds the decoding
            // alone.
            quillet::platform::SpeechAnalyzerWhisper analyzer(whisperModel, "en");
            begin = std::chrono::steady_clock::now();
            whisper[set[i].name] = decode(analyzer, set[i].speech);
            whisperSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        }
        audioSeconds += double(set[i].speech.size()) / 16000.0;
        // Written on every run, because --keep is useful without --batch. The index in the name is
        // how the batch decoder's answers find their way back to the set.
        writeWav(directory / ("r" + std::to_string(i) + ".wav"), set[i].speech);
    }

    std::map<std::string, std::string> reference;
    if (batch) {
        const std::filesystem::path model = SpeechAnalyzerPocketSphinx::defaultModelDirectory();
        {
            // The inner block closes the file, and so flushes it, before the decoder reads it.
            // Entries carry no folder or ending: the decoder adds -cepdir and -cepext, so "r7"
            // becomes r7.wav in the directory.
            std::ofstream control(directory / "ctl");
            for (std::size_t i = 0; i < set.size(); ++i)
                control << 'r' << i << '\n';
        }
        const std::string command =
            "pocketsphinx_batch -hmm " + (model / "en-us").string() + " -lm " +
            (model / "en-us.lm.bin").string() + " -dict " + (model / "cmudict-en-us.dict").string() +
            " -ctl " + (directory / "ctl").string() + " -cepdir " + directory.string() +
            " -cepext .wav -adcin yes -hyp " + (directory / "hyp").string() + " -logfn /dev/null";
        // A failure is reported but does not end the run, so the results already decoded here are
        // still printed.
        if (std::system(command.c_str()) != 0)
            std::cerr << "pocketsphinx_batch failed\n";
        std::ifstream hyp(directory / "hyp");
        for (std::string line; std::getline(hyp, line);) {
            // A line holds the text and then, in parentheses, the file's name and a score. "go
            // home (r7 -2301)" is split at the last parenthesis: the name is r7, the index 7 and
            // the text "go home ". Lines without a parenthesis are skipped.
            const auto open = line.rfind('(');
            if (open == std::string::npos)
                continue;
            std::istringstream id(line.substr(open + 1));
            std::string name;
            id >> name;
            const std::size_t index = std::stoul(name.substr(1));
            // The index comes from a file, so it is checked before it is used on the set.
            if (index < set.size())
                reference[set[index].name] = line.substr(0, open);
        }
    }

    // Sums for one line of the table. The three recognizer fields hold numbers of errors, not
    // rates, and are divided by words only when printed.
    struct Tally {
        double words = 0;
        double ours = 0;
        double batch = 0;
        double whisper = 0;
    };
    std::map<std::string, Tally> groups;
    Tally all;
    for (const RecognitionSample& sample : set) {
        const double words = double(wordCount(sample.transcript));
        // Back from a rate to errors: a 2-word command at 50% is 1 error and a 10-word sentence at
        // 10% is 1 as well, together 2 in 12 or 16.7%, not the mean of 30%. A recording without a
        // transcript from the decoder compares as empty text.
        const double e = wordErrorRate(sample.transcript, ours[sample.name]) * words;
        const double b = batch ? wordErrorRate(sample.transcript, reference[sample.name]) * words : 0;
        const double w =
            whisperModel.empty() ? 0 : wordErrorRate(sample.transcript, whisper[sample.name]) * words;
        // Each recording counts in its own group and in the total, so the last row covers the
        // whole set, weighted by words.
        for (Tally* t : {&groups[sample.group], &all}) {
            t->words += words;
            t->ours += e;
            t->batch += b;
            t->whisper += w;
        }
        std::printf("%-60s | %s\n", sample.name.c_str(), ours[sample.name].c_str());
        if (!whisperModel.empty())
            std::printf("%-60s | %s\n", "  whisper", whisper[sample.name].c_str());
    }
    // A decoder that did not run gets an empty heading of the same width, so the columns stay in
    // place.
    std::printf("\n%-16s %6s %8s %8s %8s\n", "group", "words", "ours", batch ? "batch" : "",
                whisperModel.empty() ? "" : "whisper");
    // The batch column is filled with blanks when unused because the whisper column follows it;
    // the whisper column is the last and can simply be left out.
    auto row = [&](const std::string& name, const Tally& t) {
        std::printf("%-16s %6.0f %7.1f%%", name.c_str(), t.words, 100 * t.ours / t.words);
        if (batch)
            std::printf(" %7.1f%%", 100 * t.batch / t.words);
        else
            std::printf(" %8s", "");
        if (!whisperModel.empty())
            std::printf(" %7.1f%%", 100 * t.whisper / t.words);
        std::printf("\n");
    };
    // The map is ordered by group name, so the rows come in the same order whatever the shuffle
    // did.
    for (const auto& [name, tally] : groups)
        row(name, tally);
    row("all", all);
    std::printf("\n%zu recordings, %.1f s of audio decoded in %.1f s (whisper %.1f s)\n", set.size(),
                audioSeconds, decodeSeconds, whisperSeconds);
    return 0;
}
