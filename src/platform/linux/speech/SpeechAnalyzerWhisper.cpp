#include "platform/linux/speech/SpeechAnalyzerWhisper.h"

#include "common/ComputeTurns.h"
#include "common/Logging.h"
#include "platform/linux/speech/SpeechPauses.h"
#include "platform/linux/speech/WhisperText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <sched.h>
#include <whisper.h>

namespace quillet::platform {

using namespace whisper_text;

namespace {

constexpr int kSampleRate = 16000;
// A live decode waits for this much new audio since the last one: with decodes of 100-300 ms on two
// cores, the live text changes about three times a second without decoding the same audio twice over.
constexpr std::size_t kPartialStep = kSampleRate / 4;
// Less than this is no speech worth a decode (a tap of the key).
constexpr std::size_t kShortest = kSampleRate / 8;
// The first live decode waits for a second of audio: over a fraction of a second whisper writes on
// about nothing (1.6 s for the first quarter second).
constexpr std::size_t kFirstPartial = kSampleRate;
// The encoder's frames per second of audio (whisper's 30 s window is 1500 frames).
constexpr int kEncoderFramesPerSecond = 50;
constexpr int kEncoderWindow = 1500;
// Over a window of less than five seconds whisper loses words of a short stretch and loops on the rest
// ("I will send I will I will send…" for a 2.4 s sentence); five seconds cost little more.
constexpr int kShortestWindow = 5 * kEncoderFramesPerSecond;
// A recording is decoded in pieces while the user speaks, cut at a pause once the piece is this long:
// after the key release only the speech since the last pause is left to decode (a 20 s dictation
// took 2 s after the release decoded whole; a 5 s one of two sentences 370 ms with 3 s pieces, 230 ms
// with these). Shorter pieces would lose the context that whisper's punctuation and word choice lean
// on.
constexpr std::size_t kShortestPiece = kSampleRate * 2;
// A pause between sentences or clauses; shorter breaks fall inside words and phrases.
constexpr std::size_t kPause = kSampleRate * 3 / 10;
// Silence kept around the speech: whisper writes on over long silence ("早速は" after the last word),
// while it reads a sentence's end from the quiet after it (a quarter second kept: 6.4% character
// errors on the Japanese set and 4.0% word errors in English, against 5.5% and 3.5% with half a second).
constexpr std::size_t kSilenceKept = kSampleRate / 2;
// The end of the text before, given with the user's words so that a piece goes on from it.
constexpr std::size_t kContextBytes = 150;

void quiet(ggml_log_level, const char*, void*) {}

int threadCount() {
    // The cores this process may run on, not those of the machine: under a two-core limit eight
    // threads would only take turns.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
    return std::clamp(allowed, 1, 4);
}

} // namespace

struct SpeechAnalyzerWhisper::Model {
    std::filesystem::path path;
    whisper_context* context = nullptr;

    ~Model() {
        if (context)
            whisper_free(context);
    }

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The one model kept loaded between recordings.
    static std::shared_ptr<Model>& kept() {
        static auto* model = new std::shared_ptr<Model>();
        return *model;
    }

    static std::shared_ptr<Model> acquire(const std::filesystem::path& path) {
        std::lock_guard guard(mutex());
        std::shared_ptr<Model>& current = kept();
        if (current && current->path == path)
            return current;
        // The model before goes first: two resident models could take a gigabyte. A recording still
        // running on it holds its own reference.
        current.reset();
        static std::once_flag once;
        std::call_once(once, [] { whisper_log_set(quiet, nullptr); });
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        // Measured on two cores: a few percent faster, the same text.
        params.flash_attn = true;
        auto model = std::make_shared<Model>();
        model->path = path;
        model->context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
        if (!model->context)
            throw SpeechPlatformError("音声認識モデルを読み込めません（" +
                                      path.parent_path().filename().string() +
                                      "）。モデルを入れ直してください。");
        current = model;
        return model;
    }
};

struct SpeechAnalyzerWhisper::State {
    whisper_state* state = nullptr;
    ~State() {
        if (state)
            whisper_free_state(state);
    }
};

SpeechAnalyzerWhisper::SpeechAnalyzerWhisper(std::filesystem::path model, std::string language)
    : m_modelPath(std::move(model))
    , m_language(std::move(language)) {}

SpeechAnalyzerWhisper::~SpeechAnalyzerWhisper() {
    cancelAndFinishNow();
}

void SpeechAnalyzerWhisper::preload(const std::filesystem::path& model) {
    Model::acquire(model);
}

void SpeechAnalyzerWhisper::unload() {
    std::lock_guard guard(Model::mutex());
    Model::kept().reset();
}

std::filesystem::path SpeechAnalyzerWhisper::loadedModel() {
    std::lock_guard guard(Model::mutex());
    return Model::kept() ? Model::kept()->path : std::filesystem::path();
}

void SpeechAnalyzerWhisper::setContext(const std::vector<std::string>& contextualStrings) {
    // The user's words as the text "before" the recording: whisper leans towards words it has just
    // seen, spelt as they were.
    const std::string separator = m_language == "ja" ? "、" : ", ";
    m_prompt.clear();
    m_phrases.clear();
    for (const std::string& phrase : contextualStrings) {
        if (phrase.empty())
            continue;
        m_phrases.push_back(phrase);
        if (!m_prompt.empty())
            m_prompt += separator;
        m_prompt += phrase;
    }
    if (!m_prompt.empty())
        m_prompt += m_language == "ja" ? "。" : ".";
}

std::optional<AudioFormat> SpeechAnalyzerWhisper::bestAvailableAudioFormat(const AudioFormat&) {
    return AudioFormat{double(kSampleRate), 1};
}

void SpeechAnalyzerWhisper::prepareToAnalyze(const AudioFormat& format) {
    if (!(format == AudioFormat{double(kSampleRate), 1}))
        throw SpeechPlatformError("Whisper は 16 kHz モノラルの音声しか扱えません。");
    if (!m_model)
        m_model = Model::acquire(m_modelPath);
    if (!m_state) {
        auto state = std::make_unique<State>();
        state->state = whisper_init_state(m_model->context);
        if (!state->state)
            throw SpeechPlatformError("音声認識を準備できません（メモリが足りません）。");
        m_state = std::move(state);
    }
}

void SpeechAnalyzerWhisper::start(std::shared_ptr<AnalyzerInputStream> input) {
    if (!m_run.begin(input))
        return;
    if (!m_model || !m_state) {
        m_run.end(std::make_exception_ptr(SpeechPlatformError("音声認識が準備されていません。")));
        return;
    }

    struct Abort {
        const std::atomic<bool>* cancelled;
        const AnalyzerInputStream* input;
        bool live;
        bool oneWindow;
        int windows = 0;

        bool stop() const { return cancelled->load() || (live && input->isEnded()); }
    };
    const int threads = threadCount();
    const std::string separator = m_language == "ja" ? "" : " ";
    // Decodes `count` samples from `samples` after the text `before`; returns nothing when abandoned
    // or failed.
    auto decode = [&](const float* samples, std::size_t count, const std::string& before,
                      bool live) -> std::optional<std::string> {
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = threads;
        params.language = m_language.c_str();
        params.translate = false;
        params.no_context = true;
        // With timestamps the decoder ends where the speech ends; without them, over a shortened
        // window (below), it ran on and repeated the sentence (Japanese set, base: 207% character
        // errors against 5.3%).
        params.no_timestamps = false;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_special = false;
        params.print_timestamps = false;
        params.suppress_nst = true;
        params.greedy.best_of = 1;
        // A decode that loops ends at a bound well above speech's rate (about 8 tokens a second in
        // Japanese, 4 in English) rather than at the model's 224 tokens.
        params.max_tokens = 16 + int(count * 16 / kSampleRate);
        // The encoder runs over a 30 s window whatever the audio's length; shrunk to the recording
        // (plus a second), a 5 s utterance costs a fifth of that. The shortened window holds the
        // whole recording, so it is decoded once: whisper would go on with a window over the last
        // fraction of a second, and there the decoder repeats what it wrote before.
        const int frames =
            int(std::ceil(double(count) / kSampleRate * kEncoderFramesPerSecond)) + kEncoderFramesPerSecond;
        const bool oneWindow = frames < kEncoderWindow;
        params.audio_ctx = oneWindow ? std::max(frames, kShortestWindow) : 0;
        // No second decode at a higher temperature when the first looks unsure: each retry is a whole
        // decode more after the key release, and the sets gave the same errors without them (Japanese
        // 5.3%, English 7.1% against 6.8% with them).
        params.temperature_inc = 0.0f;
        // The user's words, then the end of what was said before this piece.
        // Never a space at the end: an English model then writes next to nothing ("It's a").
        const std::string context = tailOf(before, kContextBytes);
        const std::string prompt =
            m_prompt + (m_prompt.empty() || context.empty() ? "" : separator) + context;
        if (!prompt.empty())
            params.initial_prompt = prompt.c_str();
        Abort abort{&m_cancelled, input.get(), live, oneWindow};
        // A live decode gives way as soon as the input ends: the final decode is what the user waits for.
        params.abort_callback = [](void* data) { return static_cast<const Abort*>(data)->stop(); };
        params.abort_callback_user_data = &abort;
        // Called before each window's encoding; false ends the decode with what it has.
        params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
            auto* a = static_cast<Abort*>(data);
            return !a->stop() && !(a->oneWindow && a->windows++ > 0);
        };
        params.encoder_begin_callback_user_data = &abort;
        // Before each token is chosen: a loop ends the decode at once.
        params.logits_filter_callback = [](whisper_context* context, whisper_state*,
                                           const whisper_token_data* tokens, int count, float* logits,
                                           void*) {
            const whisper_token end = whisper_token_eot(context);
            std::vector<int> text;
            for (int i = 0; i < count; ++i)
                if (tokens[i].id < end)
                    text.push_back(tokens[i].id);
            if (!endsInLoop(text))
                return;
            std::fill_n(logits, whisper_n_vocab(context), -INFINITY);
            logits[end] = 0.0f;
        };
        const auto started = std::chrono::steady_clock::now();
        const int failed = [&] {
            const ComputeTurns::Turn turn(ComputeTurns::shared());
            return whisper_full_with_state(m_model->context, m_state->state, params, samples, int(count));
        }();
        qCDebug(lcSpeech).nospace() << (live ? "live" : "whole") << " decode of "
                                    << count * 1000 / kSampleRate << " ms of speech: "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()
                                    << " ms" << (abort.stop() ? ", abandoned" : "");
        if (failed != 0 || abort.stop())
            return std::nullopt;
        std::string text;
        const int segments = whisper_full_n_segments_from_state(m_state->state);
        for (int i = 0; i < segments; ++i) {
            const std::string segment = trimmed(whisper_full_get_segment_text_from_state(m_state->state, i));
            if (!segment.empty())
                text += (text.empty() ? "" : separator) + segment;
        }
        return text;
    };
    // The text of the pieces decoded so far and a new one, loops and repeats taken out (a piece may
    // begin with the sentence the one before ended with).
    auto joined = [&](const std::string& done, const std::string& piece) {
        return withoutLoop(withoutRepeats(done + (done.empty() || piece.empty() ? "" : separator) + piece,
                                          separator, m_phrases));
    };

    std::vector<float> audio;
    // The pieces before `pieceStart` are decoded; their text is `done`.
    std::size_t pieceStart = 0;
    std::string done;
    std::size_t decodedUpTo = 0;
    std::string lastPartial;
    // The last live decode that ran to its end: of the piece from `pieceStart`, over the audio up to
    // `upTo`.
    struct LiveDecode {
        std::size_t pieceStart = 0;
        std::size_t upTo = 0;
        std::string text;
    };
    std::optional<LiveDecode> lastLive;
    auto append = [&](const AudioPcmBufferPtr& buffer) {
        if (const float* plane = buffer ? buffer->floatChannelData(0) : nullptr)
            audio.insert(audio.end(), plane, plane + buffer->frameLength());
    };
    // The piece's speech, without the silence around it; empty when it holds none.
    auto speechOf = [&](const SpeechPauses& pauses, std::size_t from, std::size_t to) {
        const SpeechPauses::Span span = pauses.speech(from, to, kSilenceKept);
        return span.end - span.begin >= kShortest ? span
                                                  : SpeechPauses::Span{span.begin, span.begin, span.begin};
    };
    for (;;) {
        bool ended = false;
        std::vector<AudioPcmBufferPtr> buffers = input->drain(ended);
        if (buffers.empty() && !ended) {
            AudioPcmBufferPtr next = input->next();
            if (!next)
                ended = true;
            append(next);
            buffers = input->drain(ended);
        }
        for (const AudioPcmBufferPtr& buffer : buffers)
            append(buffer);
        if (ended || m_cancelled || input->isCancelled())
            break;
        if (audio.size() < decodedUpTo + kPartialStep || audio.size() < kFirstPartial)
            continue;
        decodedUpTo = audio.size();
        const SpeechPauses pauses(audio);
        // A piece that ends in a pause is decoded for good, with what the final decode would use.
        if (const auto cut = pauses.cutAfter(pieceStart, kShortestPiece, kPause, kSilenceKept)) {
            const SpeechPauses::Span span = speechOf(pauses, pieceStart, *cut);
            std::optional<std::string> piece = std::string();
            if (span.end > span.begin)
                piece = decode(audio.data() + span.begin, span.end - span.begin, done, false);
            if (!piece && m_cancelled)
                break;
            if (!piece) {
                m_run.end(
                    std::make_exception_ptr(SpeechPlatformError("Whisper で音声を認識できませんでした。")));
                return;
            }
            done = joined(done, *piece);
            pieceStart = *cut;
        }
        const SpeechPauses::Span span = speechOf(pauses, pieceStart, audio.size());
        if (span.end == span.begin)
            continue;
        if (auto text = decode(audio.data() + span.begin, span.end - span.begin, done, true)) {
            lastLive = LiveDecode{pieceStart, span.end, *text};
            if (const std::string live = joined(done, *text); !live.empty() && live != lastPartial) {
                lastPartial = live;
                m_run.results()->publish({lastPartial, false});
            }
        }
    }

    if (m_cancelled || input->isCancelled() || m_run.isCancelled()) {
        m_run.end(nullptr);
        return;
    }
    const SpeechPauses pauses(audio);
    if (const SpeechPauses::Span span = speechOf(pauses, pieceStart, audio.size()); span.end > span.begin) {
        // When nothing was said since the last live decode and it saw the pause after the speech, its
        // text is the final one: the user who waits a moment before letting go of the key has the
        // text at once.
        const bool heardWhole =
            lastLive && lastLive->pieceStart == pieceStart && span.speechEnd + kPause <= lastLive->upTo;
        const std::optional<std::string> text =
            heardWhole ? lastLive->text
                       : decode(audio.data() + span.begin, span.end - span.begin, done, false);
        if (!text && !m_cancelled) {
            m_run.end(std::make_exception_ptr(SpeechPlatformError("Whisper で音声を認識できませんでした。")));
            return;
        }
        if (text)
            done = joined(done, *text);
    }
    if (!done.empty() && !m_cancelled)
        m_run.results()->publish({done, true});
    m_run.end(nullptr);
}

void SpeechAnalyzerWhisper::finalizeAndFinishThroughEndOfInput() {
    m_run.waitUntilEnded();
}

void SpeechAnalyzerWhisper::cancelAndFinishNow() {
    m_cancelled = true;
    m_run.cancelAndWait();
}

} // namespace quillet::platform
