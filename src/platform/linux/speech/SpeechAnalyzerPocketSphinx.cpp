#include "platform/linux/speech/SpeechAnalyzerPocketSphinx.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <flite/flite.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>
#include <unistd.h>

#include <QTemporaryFile>

extern "C" cst_lexicon* cmu_lex_init(void);

namespace quillet::platform {

namespace {

constexpr const char* kContextSearch = "context";
// Weight of the phrase model against the stock model: enough to pull the user's words in, small enough
// to leave general sentences alone.
constexpr float kPhraseWeight = 0.1f;

// Lower-case ASCII words of a phrase (apostrophes kept, as in the dictionary); anything else separates.
std::vector<std::string> wordsOf(const std::string& phrase) {
    std::vector<std::string> words;
    std::string word;
    for (unsigned char c : phrase) {
        if (std::isalnum(c) || c == '\'') {
            word += char(std::tolower(c));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::mutex& fliteMutex() {
    static std::mutex mutex;
    return mutex;
}

// Speech frames (10 ms each) whose cepstral mean normalizes a recording. Measured on the recognition
// set (five synthetic voices at 8 and 16 kHz, recorded book clips, 1-2 s commands; one decoder, the
// voice and source format changing from one recording to the next), word errors with the mean of the
// first 50 / 100 / 200 speech frames: 23.1% / 17.5% / 18.2%; of the whole utterance (what batch
// decoding does, known only at the end): 17.5%. The live mean carried over from the last recording
// gave 25.3%, the model's initial mean reset per recording 36.7%: the mean belongs to the voice and
// the microphone, and neither is known before the recording starts. Holding the first second of
// speech back delays the first partial text by as much; the decoder catches up while the user speaks.
// With the settings below, 80 / 100 / 120 / 150 frames / the whole utterance gave 14.1% / 12.6% /
// 11.9% / 13.2% / 14.7%, and on sentences no setting was chosen on (the benchmark's held-out set)
// 20.5% / 17.3% / 18.1% / 14.9% / 13.0%: swings of a few words either way, no count better on both.
// Decoding a recording again with a later, settled mean once 3 s of speech were heard gained two words
// on each (12.3% / 16.9%) for a second decode while the user speaks and partial text that starts over.
constexpr int kMeanFrames = 100;

// The cepstral mean of a recording's first speech, from a front end of its own configured like the
// decoder's (same filters; its voice activity detection passes speech frames only).
class CepstralMeanEstimator {
public:
    explicit CepstralMeanEstimator(cmd_ln_t* config)
        : m_frontEnd(fe_init_auto_r(config)) {
        if (m_frontEnd)
            m_size = fe_get_output_size(m_frontEnd);
        m_cepstra.resize(std::size_t(m_size) * kBlock);
        for (int i = 0; i < kBlock; ++i)
            m_rows[std::size_t(i)] = m_cepstra.data() + std::size_t(i) * std::size_t(m_size);
    }
    ~CepstralMeanEstimator() {
        if (m_frontEnd)
            fe_free(m_frontEnd);
    }
    CepstralMeanEstimator(const CepstralMeanEstimator&) = delete;
    CepstralMeanEstimator& operator=(const CepstralMeanEstimator&) = delete;

    void begin() {
        m_sum.assign(std::size_t(m_size), 0.0);
        m_frames = 0;
        if (!m_frontEnd)
            return;
        fe_start_stream(m_frontEnd);
        fe_start_utt(m_frontEnd);
    }

    // True once enough speech has been heard.
    bool add(const int16* samples, std::size_t count) {
        if (!m_frontEnd)
            return true;
        // A source that delivers digital silence before the voice (an idle virtual or muted source)
        // would seed the front end's noise estimate with nothing and let silence through as speech:
        // such stretches are not looked at.
        if (std::all_of(samples, samples + count, [](int16 s) { return s >= -2 && s <= 2; }))
            return false;
        while (count > 0 && m_frames < kMeanFrames) {
            int32 frames = kBlock;
            if (fe_process_frames(m_frontEnd, &samples, &count, m_rows.data(), &frames, nullptr) < 0)
                return true;
            for (int32 f = 0; f < frames && m_frames < kMeanFrames; ++f) {
                // Frames of (nearly) digital silence, as an idle or muted source delivers before the
                // voice, have no energy to speak of; the batch normalization leaves them out as well.
                const mfcc_t* frame = m_rows[std::size_t(f)];
                if (frame[0] < 0)
                    continue;
                for (int j = 0; j < m_size; ++j)
                    m_sum[std::size_t(j)] += double(frame[j]);
                ++m_frames;
            }
            if (frames == 0 && count > 0)
                break;
        }
        return m_frames >= kMeanFrames;
    }

    // Nothing when no speech was heard.
    std::optional<std::vector<mfcc_t>> mean() const {
        if (m_frames == 0)
            return std::nullopt;
        std::vector<mfcc_t> average(static_cast<std::size_t>(m_size));
        for (int j = 0; j < m_size; ++j)
            average[std::size_t(j)] = mfcc_t(m_sum[std::size_t(j)] / m_frames);
        return average;
    }

private:
    static constexpr int kBlock = 32;
    fe_t* m_frontEnd = nullptr;
    int m_size = 0;
    std::vector<mfcc_t> m_cepstra;
    std::array<mfcc_t*, kBlock> m_rows{};
    std::vector<double> m_sum;
    int m_frames = 0;
};

} // namespace

// One loaded decoder. Decoders are expensive to load, so released ones wait in a process-wide pool
// for the next recording; a second decoder is loaded only when two recordings overlap.
struct SpeechAnalyzerPocketSphinx::Decoder {
    std::string modelDirectory;
    ps_decoder_t* ps = nullptr;
    // The decoder keeps one search, for the phrases of the last word list (the stock model alone for
    // the empty list): each search holds a lexicon tree over the whole vocabulary (about 30 MB). The
    // stock model is read apart from the decoder and the search over it built afterwards: with the
    // model given to ps_init instead, the search that init builds left about 30 MB behind when it was
    // replaced (resident memory 143-154 MB after ten word-list changes, 112-117 MB this way; peak 128 MB).
    ngram_model_t* stock = nullptr; // the stock model, held for the searches built later
    // The phrases the active search was built from; nothing while there is no search.
    std::optional<std::vector<std::string>> context;
    std::unique_ptr<CepstralMeanEstimator> estimator;
    std::vector<mfcc_t> initialMean; // the model's, for a recording without speech

    // The decoder normalizes with `mean` from here on (live updates continue from it).
    void useMean(const std::optional<std::vector<mfcc_t>>& mean) {
        cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
        cmn_live_set(cmn, mean ? mean->data() : initialMean.data());
    }

    static std::mutex& poolMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Decoder*>& pool() {
        static auto* decoders = new std::vector<Decoder*>();
        return *decoders;
    }

    static Decoder* acquire(const std::filesystem::path& directory) {
        {
            std::lock_guard guard(poolMutex());
            auto& decoders = pool();
            auto found = std::find_if(decoders.begin(), decoders.end(),
                                      [&](Decoder* d) { return d->modelDirectory == directory.string(); });
            if (found != decoders.end()) {
                Decoder* decoder = *found;
                decoders.erase(found);
                return decoder;
            }
        }
        return load(directory);
    }

    static void release(Decoder* decoder) {
        if (!decoder)
            return;
        std::lock_guard guard(poolMutex());
        pool().push_back(decoder);
    }

    static Decoder* load(const std::filesystem::path& directory) {
        if (!modelInstalled(directory))
            throw SpeechPlatformError(
                "PocketSphinx の英語モデルが見つかりません。パッケージ pocketsphinx-en-us "
                "をインストールしてください。");
        static std::once_flag quiet;
        std::call_once(quiet, [] { err_set_logfp(nullptr); });
        const std::string hmm = (directory / "en-us").string();
        const std::string lm = (directory / "en-us.lm.bin").string();
        const std::string dict = (directory / "cmudict-en-us.dict").string();
        // The second (flat lexicon) pass runs over the whole utterance after the key is released: on the
        // recognition set it took the end of an utterance from 66 to 275 ms (median) for 17.5% -> 15.8%
        // word errors. The lattice search over the first pass's lattice costs a few milliseconds and
        // gives 14.2%.
        //
        // Language weight, beams and words per frame, measured on the recognition set (75 recordings,
        // 546 words; decoding time of its 173 s of audio with three or four runs side by side) and with
        // the latency benchmark (key release -> final text, p95 of 5 s utterances, without / with a
        // word list): the stock lw 6.5 and beams 13.9% (50 s; 92 / 75 ms). A lower lw helps most,
        // short commands above all: lw 5 12.8%, lw 4 13.2%; but lw 5 lets so many words end in every
        // frame that the end of the utterance took 316 / 498 ms. Capping the words per frame brings
        // it back: lw 5.5 with at most 15 words 12.6% (46 s; 88 / 59 ms), 20 words 12.8% (93 / 64 ms);
        // lw 5 with 12 words 12.8% (105 / 66 ms), with 20 words and beams of 1e-55 (words 1e-35) 12.1%
        // but 110-238 / 196-215 ms. Wider beams alone (1e-60, words 1e-40) 12.6% for twice the
        // decoding time; bestpathlw 6.5 / 8 / 11 16.3% / 15.2% / 13.9%. Neither the voice activity
        // detector's settings nor -silprob, -wip, -topn or -pl_window moved the rate by more than a
        // word or two. Short commands carry most of the remaining errors (the start of "delete that",
        // "new paragraph"), and pocketsphinx_batch makes the same ones. On the held-out sentences and
        // commands these settings give 17.3% (the stock lw 6.5 without a cap 18.6%, lw 5 19.3%;
        // pocketsphinx_batch 14.0%); the 8 kHz voice loses most there, 42% of its words (batch 35%).
        // Neither -dither nor noise filled into the empty band above 4 kHz of an 8 kHz source helped
        // (13.0% and 14.1-16.8% on the set). Where the speech starts, moved by a few milliseconds,
        // moves the set's rate between 12.1% and 15.0% (pocketsphinx_batch 12.6-14.7%): over six
        // starts 13.7% on average, batch 13.5%. Averaged so, the stock lw 6.5 without the cap gives
        // 14.4%, lw 5, 20 words, wider beams or a mean of 150 frames or of the whole utterance
        // 13.6-14.0%, and the flat pass 12.1% (with its word windows narrowed, -fwdflatefwid 2 and
        // -fwdflatsfwin 15, 11.9%; held-out 18.4% against 19.1%), but it takes 191 ms (p95 247 ms)
        // after the key release of a 5 s utterance, and made more errors there (13.7% against 11.1%).
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                       "-fwdflat", "no", "-bestpath", "yes", "-lw", "5.5", "-maxwpf", "15",
                                       "-logfn", "/dev/null", nullptr);
        if (!config)
            throw SpeechPlatformError("PocketSphinx を設定できません。");
        ps_decoder_t* ps = ps_init(config);
        cmd_ln_free_r(config);
        if (!ps)
            throw SpeechPlatformError("PocketSphinx のモデルを読み込めません。パッケージ pocketsphinx-en-us "
                                      "を入れ直してください。");
        auto* decoder = new Decoder;
        decoder->modelDirectory = directory.string();
        decoder->ps = ps;
        decoder->stock = ngram_model_read(ps_get_config(ps), lm.c_str(), NGRAM_AUTO, ps_get_logmath(ps));
        try {
            if (!decoder->stock)
                throw SpeechPlatformError("PocketSphinx のモデルを読み込めません。パッケージ "
                                          "pocketsphinx-en-us を入れ直してください。");
            decoder->activate(decoder->stock, {});
        } catch (...) {
            if (decoder->stock)
                ngram_model_free(decoder->stock);
            ps_free(ps);
            delete decoder;
            throw;
        }
        decoder->estimator = std::make_unique<CepstralMeanEstimator>(ps_get_config(ps));
        cmn_t* cmn = ps_get_feat(ps)->cmn_struct;
        decoder->initialMean.resize(std::size_t(cmn->veclen));
        cmn_live_get(cmn, decoder->initialMean.data());
        return decoder;
    }

    // Whether the active search is the one for `phrases`.
    bool serves(const std::vector<std::string>& phrases) const { return context && phrases == *context; }

    // Makes the decoder recognize with `phrases` mixed in (or the stock model alone for none). Takes
    // a few hundred milliseconds: the caller builds off the recording's path.
    void useContext(const std::vector<std::string>& phrases) {
        if (serves(phrases))
            return;
        // Sentences of the phrase model, and the words the dictionary must know.
        std::vector<std::vector<std::string>> sentences;
        std::set<std::string> vocabulary;
        for (const std::string& phrase : phrases) {
            auto words = wordsOf(phrase);
            std::vector<std::string> known;
            for (const std::string& word : words) {
                char* phones = ps_lookup_word(ps, word.c_str());
                if (phones) {
                    ckd_free(phones);
                    known.push_back(word);
                    continue;
                }
                const std::string pronounced = pronunciation(word);
                if (!pronounced.empty() && ps_add_word(ps, word.c_str(), pronounced.c_str(), FALSE) >= 0)
                    known.push_back(word);
            }
            if (known.empty())
                continue;
            vocabulary.insert(known.begin(), known.end());
            sentences.push_back(std::move(known));
        }
        if (sentences.empty()) {
            activate(stock, phrases);
            return;
        }

        // A bigram model over the phrases: every word equally likely, every successor seen equally likely.
        std::map<std::string, std::set<std::string>> successors;
        for (const auto& sentence : sentences) {
            std::string previous = "<s>";
            for (const std::string& word : sentence) {
                successors[previous].insert(word);
                previous = word;
            }
            successors[previous].insert("</s>");
        }
        std::size_t bigrams = 0;
        for (const auto& [word, next] : successors)
            bigrams += next.size();

        std::ostringstream arpa;
        const double unigram = std::log10(1.0 / double(vocabulary.size() + 1));
        arpa << "\\data\\\nngram 1=" << vocabulary.size() + 2 << "\nngram 2=" << bigrams
             << "\n\n\\1-grams:\n";
        arpa << "-99 <s> -0.30103\n" << unigram << " </s> 0\n";
        for (const std::string& word : vocabulary)
            arpa << unigram << ' ' << word << " -0.30103\n";
        arpa << "\n\\2-grams:\n";
        for (const auto& [word, next] : successors)
            for (const std::string& following : next)
                arpa << std::log10(1.0 / double(next.size())) << ' ' << word << ' ' << following << '\n';
        arpa << "\n\\end\\\n";

        QTemporaryFile file;
        if (!file.open())
            throw SpeechPlatformError("PocketSphinx の語彙を準備できません。");
        const std::string text = arpa.str();
        file.write(text.data(), qint64(text.size()));
        file.flush();

        cmd_ln_t* config = ps_get_config(ps);
        ngram_model_t* phraseModel = ngram_model_read(config, file.fileName().toLocal8Bit().constData(),
                                                      NGRAM_ARPA, ps_get_logmath(ps));
        if (!phraseModel || !stock) {
            if (phraseModel)
                ngram_model_free(phraseModel);
            throw SpeechPlatformError("PocketSphinx の語彙を準備できません。");
        }
        // The set takes its own reference to each member (measured: the stock model's count goes from 1 to
        // 2), so the phrase model's reference from ngram_model_read is dropped once the set holds it.
        ngram_model_t* models[] = {stock, phraseModel};
        char general[] = "general";
        char user[] = "phrases";
        char* names[] = {general, user};
        const float32 weights[] = {1.0f - kPhraseWeight, kPhraseWeight};
        ngram_model_t* set = ngram_model_set_init(config, models, names, weights, 2);
        ngram_model_free(phraseModel);
        if (!set)
            throw SpeechPlatformError("PocketSphinx の語彙を準備できません。");
        try {
            activate(set, phrases);
        } catch (...) {
            ngram_model_free(set);
            throw;
        }
        // The search holds its own reference to the set.
        ngram_model_free(set);
    }

    // Replaces the search with one over `model`, built for `phrases`. Nothing decodes while a search
    // is built (the recording waits for the build), so the old search goes first: the two lexicon
    // trees are never resident side by side. Should the new one fail, the stock model's is put back.
    void activate(ngram_model_t* model, const std::vector<std::string>& phrases) {
        ps_unset_search(ps, kContextSearch);
        context.reset();
        // The freed lexicon tree lies in the arena of the thread that built it; give it back now, or
        // every thread that builds one keeps its own (resident memory levelled at ~250 MB).
        malloc_trim(0);
        if (ps_set_lm(ps, kContextSearch, model) < 0 || ps_set_search(ps, kContextSearch) < 0) {
            if (model != stock && ps_set_lm(ps, kContextSearch, stock) >= 0 &&
                ps_set_search(ps, kContextSearch) >= 0)
                context = std::vector<std::string>{};
            throw SpeechPlatformError("PocketSphinx の語彙を準備できません。");
        }
        context = phrases;
        malloc_trim(0);
    }
};

SpeechAnalyzerPocketSphinx::SpeechAnalyzerPocketSphinx(std::filesystem::path modelDirectory)
    : m_modelDirectory(std::move(modelDirectory))
    , m_decoder(nullptr, [](Decoder* d) { Decoder::release(d); }) {}

SpeechAnalyzerPocketSphinx::~SpeechAnalyzerPocketSphinx() {
    // The decoder goes back to the pool only once nothing builds on it.
    waitForBuild();
}

std::filesystem::path SpeechAnalyzerPocketSphinx::defaultModelDirectory() {
    return "/usr/share/pocketsphinx/model/en-us";
}

bool SpeechAnalyzerPocketSphinx::modelInstalled(const std::filesystem::path& directory) {
    std::error_code error;
    return std::filesystem::exists(directory / "en-us" / "mdef", error) &&
           std::filesystem::exists(directory / "en-us.lm.bin", error) &&
           std::filesystem::exists(directory / "cmudict-en-us.dict", error);
}

void SpeechAnalyzerPocketSphinx::preload(const std::filesystem::path& directory) {
    Decoder::release(Decoder::acquire(directory));
}

std::size_t SpeechAnalyzerPocketSphinx::idleDecoders(const std::filesystem::path& directory) {
    std::lock_guard guard(Decoder::poolMutex());
    const auto& decoders = Decoder::pool();
    return std::size_t(std::count_if(decoders.begin(), decoders.end(),
                                     [&](Decoder* d) { return d->modelDirectory == directory.string(); }));
}

std::string SpeechAnalyzerPocketSphinx::pronunciation(const std::string& word) {
    std::lock_guard guard(fliteMutex());
    static cst_lexicon* lexicon = cmu_lex_init();
    if (!lexicon)
        return {};
    cst_val* phones = lex_lookup(lexicon, word.c_str(), nullptr, nullptr);
    // flite's phone set is the CMU dictionary's, plus a few reduced vowels the acoustic model lacks.
    static const std::map<std::string, std::string> reduced = {
        {"AX", "AH"}, {"AXR", "ER"},  {"IX", "IH"},   {"DX", "D"},   {"NX", "N"},
        {"HV", "HH"}, {"EL", "AH L"}, {"EM", "AH M"}, {"EN", "AH N"}};
    std::string result;
    for (const cst_val* p = phones; p; p = val_cdr(p)) {
        std::string phone;
        for (char c : std::string(val_string(val_car(p))))
            if (std::isalpha(static_cast<unsigned char>(c)))
                phone += char(std::toupper(static_cast<unsigned char>(c)));
        if (phone.empty() || phone == "PAU")
            continue;
        if (auto found = reduced.find(phone); found != reduced.end())
            phone = found->second;
        if (!result.empty())
            result += ' ';
        result += phone;
    }
    if (phones)
        delete_val(phones);
    return result;
}

void SpeechAnalyzerPocketSphinx::setContext(const std::vector<std::string>& contextualStrings) {
    if (!m_decoder)
        m_decoder.reset(Decoder::acquire(m_modelDirectory));
    waitForBuild();
    if (m_decoder->serves(contextualStrings))
        return;
    // A changed word list is built while the recording starts and capture buffers; the analysis waits
    // for it before decoding, so the first recording with the new words already has them.
    Decoder* decoder = m_decoder.get();
    m_build = std::async(std::launch::async,
                         [decoder, contextualStrings] { decoder->useContext(contextualStrings); });
}

void SpeechAnalyzerPocketSphinx::waitForBuild() {
    if (m_build.valid())
        m_build.wait();
}

std::optional<AudioFormat> SpeechAnalyzerPocketSphinx::bestAvailableAudioFormat(const AudioFormat&) {
    return AudioFormat{16000, 1};
}

void SpeechAnalyzerPocketSphinx::prepareToAnalyze(const AudioFormat& format) {
    if (!(format == AudioFormat{16000, 1}))
        throw SpeechPlatformError("PocketSphinx は 16 kHz モノラルの音声しか扱えません。");
    if (!m_decoder)
        setContext({});
}

void SpeechAnalyzerPocketSphinx::start(std::shared_ptr<AnalyzerInputStream> input) {
    if (!m_run.begin(input))
        return;
    auto end = [&](std::exception_ptr error) { m_run.end(error); };
    Decoder* decoder = m_decoder.get();
    if (m_build.valid()) {
        try {
            m_build.get();
        } catch (...) {
            end(std::current_exception());
            return;
        }
    }
    // Nothing of the last recording may shape this one: a new stream resets the noise estimate and the
    // voice activity detector, and the cepstral mean is this recording's own (below).
    if (!decoder || ps_start_stream(decoder->ps) < 0 || ps_start_utt(decoder->ps) < 0) {
        end(std::make_exception_ptr(SpeechPlatformError("PocketSphinx で認識を開始できません。")));
        return;
    }
    ps_decoder_t* ps = decoder->ps;

    // Audio waits here until the mean of this recording's first speech is known; then it is decoded at
    // once and everything after it as it arrives.
    std::vector<int16> held;
    bool normalized = false;
    decoder->estimator->begin();
    std::string lastHypothesis;
    auto decode = [&](const int16* samples, std::size_t count) {
        ps_process_raw(ps, samples, count, FALSE, FALSE);
        const char* hypothesis = ps_get_hyp(ps, nullptr);
        if (hypothesis && *hypothesis && lastHypothesis != hypothesis) {
            lastHypothesis = hypothesis;
            m_run.results()->publish({lastHypothesis, false});
        }
    };
    auto normalizeAndCatchUp = [&] {
        decoder->useMean(decoder->estimator->mean());
        normalized = true;
        if (!held.empty())
            decode(held.data(), held.size());
        held = {};
    };

    std::vector<int16> samples;
    while (auto buffer = input->next()) {
        const float* plane = buffer->floatChannelData(0);
        const uint32_t frames = buffer->frameLength();
        if (!plane || frames == 0)
            continue;
        samples.resize(frames);
        for (uint32_t i = 0; i < frames; ++i)
            samples[i] = int16(std::lround(std::clamp(plane[i], -1.0f, 1.0f) * 32767.0f));
        if (normalized) {
            decode(samples.data(), samples.size());
            continue;
        }
        held.insert(held.end(), samples.begin(), samples.end());
        if (decoder->estimator->add(samples.data(), samples.size()))
            normalizeAndCatchUp();
    }
    if (!normalized && !m_run.isCancelled() && !input->isCancelled())
        normalizeAndCatchUp();
    ps_end_utt(ps);
    if (!m_run.isCancelled() && !input->isCancelled()) {
        // The lattice search may find no path through a short utterance when few words may end per
        // frame (lw 5 with at most 10 or 20: 2 of the set's 75 recordings, both commands; none with
        // the settings above): the first pass's text, the last partial one, stands then.
        const char* hypothesis = ps_get_hyp(ps, nullptr);
        if (hypothesis && *hypothesis)
            m_run.results()->publish({hypothesis, true});
        else if (!lastHypothesis.empty())
            m_run.results()->publish({lastHypothesis, true});
    }
    end(nullptr);
}

void SpeechAnalyzerPocketSphinx::finalizeAndFinishThroughEndOfInput() {
    m_run.waitUntilEnded();
}

void SpeechAnalyzerPocketSphinx::cancelAndFinishNow() {
    m_run.cancelAndWait();
}

} // namespace quillet::platform
