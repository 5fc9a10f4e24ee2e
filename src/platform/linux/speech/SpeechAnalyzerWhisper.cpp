#include "platform/linux/speech/SpeechAnalyzerWhisper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include <sched.h>
#include <whisper.h>

namespace quillet::platform {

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

void quiet(ggml_log_level, const char*, void*) {}

int threadCount() {
    // The cores this process may run on, not those of the machine: under a two-core limit eight
    // threads would only take turns.
    cpu_set_t set;
    CPU_ZERO(&set);
    const int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
    return std::clamp(allowed, 1, 4);
}

std::string trimmed(std::string text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// Over a shortened window the decoder now and then writes a sentence again, as a segment of its own or
// within the same one (English set, base: 9 of 75 recordings; more often with the user's words as the
// prompt): a sentence the same as the one before it, or its start, is dropped.
std::string withoutRepeats(const std::string& text, const std::string& separator) {
    std::vector<std::string> sentences;
    std::string current;
    auto close = [&] {
        std::string sentence = trimmed(current);
        current.clear();
        // A repeat may be cut short by the token bound (below): the start of the sentence before.
        if (!sentence.empty() && (sentences.empty() || sentences.back().rfind(sentence, 0) != 0))
            sentences.push_back(std::move(sentence));
    };
    static const std::string fullStop = "。";
    for (std::size_t i = 0; i < text.size(); ++i) {
        current += text[i];
        if (i + 1 >= fullStop.size() && text.compare(i + 1 - fullStop.size(), fullStop.size(), fullStop) == 0)
            close();
        else if ((text[i] == '.' || text[i] == '?' || text[i] == '!') &&
                 (i + 1 == text.size() || text[i + 1] == ' '))
            close();
    }
    close();
    std::string joined;
    for (const std::string& sentence : sentences)
        joined += (joined.empty() ? "" : separator) + sentence;
    return joined;
}

// With the user's words as the prompt, the decoder now and then goes on past the speech writing one of
// them over and over ("田中、田中、田中、…"; base, 5 s utterances: 3 of 10 with a word list): a tail
// that is one short piece four times or more keeps only its first. A whole sentence written again
// without a full stop between ("高橋さんと一緒にランチに行きました高橋さんと…", seen under load in the
// desktop test) is a loop too: a piece longer than a few words repeated right after itself once is
// never dictation, so it keeps only its first as well.
std::string withoutLoop(std::string text) {
    constexpr std::size_t kLongestShortPiece = 32; // bytes: a word or two
    constexpr std::size_t kShortRepeats = 4;
    constexpr std::size_t kLongRepeats = 2;
    std::size_t cut = text.size();
    for (std::size_t period = 1; period * kLongRepeats <= text.size(); ++period) {
        const std::size_t repeats = period <= kLongestShortPiece ? kShortRepeats : kLongRepeats;
        if (period * repeats > text.size())
            continue;
        // The periodic tail: where text[i] == text[i - period] holds up to the end.
        std::size_t start = text.size();
        while (start > period && text[start - 1] == text[start - 1 - period])
            --start;
        if (text.size() - start + period >= period * repeats)
            cut = std::min(cut, start);
    }
    // Not inside a character.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    text.resize(cut);
    return trimmed(std::move(text));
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
    for (const std::string& phrase : contextualStrings) {
        if (phrase.empty())
            continue;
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
    // Whole-recording decodes; returns nothing when abandoned or failed.
    auto decode = [&](const std::vector<float>& audio, bool live) -> std::optional<std::string> {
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
        params.max_tokens = 16 + int(audio.size() * 16 / kSampleRate);
        // The encoder runs over a 30 s window whatever the audio's length; shrunk to the recording
        // (plus a second), a 5 s utterance costs a fifth of that. The shortened window holds the
        // whole recording, so it is decoded once: whisper would go on with a window over the last
        // fraction of a second, and there the decoder repeats what it wrote before.
        const int frames = int(std::ceil(double(audio.size()) / kSampleRate * kEncoderFramesPerSecond)) +
                           kEncoderFramesPerSecond;
        const bool oneWindow = frames < kEncoderWindow;
        params.audio_ctx = oneWindow ? frames : 0;
        // No second decode at a higher temperature when the first looks unsure: each retry is a whole
        // decode more after the key release, and the sets gave the same errors without them (Japanese
        // 5.3%, English 7.1% against 6.8% with them).
        params.temperature_inc = 0.0f;
        if (!m_prompt.empty())
            params.initial_prompt = m_prompt.c_str();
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
        if (whisper_full_with_state(m_model->context, m_state->state, params, audio.data(),
                                    int(audio.size())) != 0)
            return std::nullopt;
        if (abort.stop())
            return std::nullopt;
        std::string text;
        const int segments = whisper_full_n_segments_from_state(m_state->state);
        const std::string separator = m_language == "ja" ? "" : " ";
        for (int i = 0; i < segments; ++i) {
            const std::string segment = trimmed(whisper_full_get_segment_text_from_state(m_state->state, i));
            if (!segment.empty())
                text += (text.empty() ? "" : separator) + segment;
        }
        return withoutLoop(withoutRepeats(text, separator));
    };

    std::vector<float> audio;
    std::size_t decodedUpTo = 0;
    std::string lastPartial;
    auto append = [&](const AudioPcmBufferPtr& buffer) {
        if (const float* plane = buffer ? buffer->floatChannelData(0) : nullptr)
            audio.insert(audio.end(), plane, plane + buffer->frameLength());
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
        if (audio.size() >= decodedUpTo + kPartialStep && audio.size() >= kFirstPartial) {
            decodedUpTo = audio.size();
            if (auto text = decode(audio, true); text && !text->empty() && *text != lastPartial) {
                lastPartial = *text;
                m_run.results()->publish({lastPartial, false});
            }
        }
    }

    if (m_cancelled || input->isCancelled() || m_run.isCancelled()) {
        m_run.end(nullptr);
        return;
    }
    if (audio.size() >= kShortest) {
        const std::optional<std::string> text = decode(audio, false);
        if (!text && !m_cancelled) {
            m_run.end(std::make_exception_ptr(SpeechPlatformError("Whisper で音声を認識できませんでした。")));
            return;
        }
        if (text && !text->empty())
            m_run.results()->publish({*text, true});
    }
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
