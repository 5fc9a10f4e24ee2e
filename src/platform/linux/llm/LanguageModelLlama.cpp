#include "platform/linux/llm/LanguageModelLlama.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <QElapsedTimer>
#include <QPromise>

#include <sched.h>

#include <llama.h>

#include "common/ComputeTurns.h"
#include "common/Localization.h"
#include "common/Logging.h"
#include "platform/linux/llm/ChatPrompt.h"
#include "platform/linux/llm/GgufConverter.h"

namespace quillet::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* convertedFileName = "converted-model.gguf";
constexpr const char* installedMarker = "installed.json";

// Stands for the utterance while the chat template is applied, so that the text around it can be cut
// into the instructions' part (evaluated ahead) and the part after the utterance.
constexpr std::string_view utteranceMark = "\x1fQUILLET-UTTERANCE\x1f";

// The engine's own messages end in a line feed and come in pieces; only warnings and errors are kept.
void routeEngineLog(ggml_log_level level, const char* text, void*) {
    std::string_view line(text ? text : "");
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return;
    }
    if (level == GGML_LOG_LEVEL_ERROR) {
        qCWarning(lcLanguageModel, "llama: %.*s", int(line.size()), line.data());
    } else if (level == GGML_LOG_LEVEL_WARN) {
        qCDebug(lcLanguageModel, "llama: %.*s", int(line.size()), line.data());
    }
}

void initializeBackendOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        llama_log_set(routeEngineLog, nullptr);
        llama_backend_init();
    });
}

int defaultThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        cores = CPU_COUNT(&set);
    }
    if (cores <= 0) {
        cores = int(std::max(1u, std::thread::hardware_concurrency()));
    }
    return std::clamp(cores, 1, 4);
}

// The GGUF file to load from a location, converting a checkpoint when that is all there is.
std::variant<fs::path, std::string> modelFileAt(const LanguageModelLlama::Options& options) {
    const fs::path& location = options.model;
    const std::string name = options.displayName.empty() ? location.filename().string() : options.displayName;
    std::error_code error;
    if (fs::is_regular_file(location, error)) {
        return location;
    }
    if (!fs::is_directory(location, error) ||
        (options.requireInstalledMarker && !fs::exists(location / installedMarker, error))) {
        // Short: the status bar shows it after "清書できませんでした: " and cuts what does not fit.
        return localized("清書用の言語モデルがまだダウンロードされていません");
    }
    if (fs::is_regular_file(location / convertedFileName, error)) {
        return location / convertedFileName;
    }
    std::vector<fs::path> ggufFiles;
    for (const fs::directory_entry& entry : fs::directory_iterator(location, error)) {
        if (entry.is_regular_file(error) && entry.path().extension() == ".gguf") {
            ggufFiles.push_back(entry.path());
        }
    }
    if (!ggufFiles.empty()) {
        std::ranges::sort(ggufFiles);
        return ggufFiles.front();
    }
    if (!fs::exists(location / "model.safetensors", error)) {
        return localizedFormat("フォルダー %@ に言語モデル（.gguf または model.safetensors）がありません。",
                               {location.string()});
    }
    qCInfo(lcLanguageModel) << "converting the checkpoint in" << location.c_str() << "for the engine";
    QElapsedTimer clock;
    clock.start();
    if (std::optional<std::string> failure =
            convertCheckpointToGguf(location, location / convertedFileName)) {
        return localizedFormat("言語モデル「%@」を読み込めませんでした: %@", {name, *failure});
    }
    qCInfo(lcLanguageModel) << "converted in" << clock.elapsed() << "ms";
    return location / convertedFileName;
}

} // namespace

// The loaded model, its one context and what that context's memory holds. Owned by the model object
// and by each session; everything below `m_mutex` is touched only on the engine thread.
class LlamaEngine : public std::enable_shared_from_this<LlamaEngine> {
public:
    explicit LlamaEngine(LanguageModelLlama::Options options)
        : m_options(std::move(options)) {
        m_thread = std::thread([this] { run(); });
    }

    ~LlamaEngine() {
        {
            std::lock_guard guard(m_mutex);
            m_ending = true;
        }
        m_wake.notify_all();
        // The last owner may be a job's response handler running on the engine thread itself.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
        if (m_context) {
            llama_free(m_context);
        }
        if (m_model) {
            llama_model_free(m_model);
        }
    }

    // Jobs run in order on the engine thread. A job still queued when the engine ends is run with
    // `ending` set, so that every request's future ends with a response.
    void post(std::function<void(bool ending)> job) {
        {
            std::lock_guard guard(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    void prewarm(const std::string& instructions) {
        if (ensureLoaded()) {
            if (const std::optional<std::vector<llama_token>> prefix = prefixTokens(instructions)) {
                std::stop_source never;
                evaluatePrefix(*prefix, never.get_token());
            }
        }
        std::lock_guard guard(m_statisticsMutex);
        ++m_warmUps;
    }

    LanguageModelResponse respond(const std::string& instructions, const std::string& prompt,
                                  std::stop_token stop) {
        LanguageModelLlama::RequestStatistics statistics;
        LanguageModelResponse response = generate(instructions, prompt, stop, statistics);
        std::lock_guard guard(m_statisticsMutex);
        m_last = statistics;
        return response;
    }

    LanguageModelLlama::RequestStatistics lastRequest() const {
        std::lock_guard guard(m_statisticsMutex);
        return m_last;
    }

    int finishedWarmUps() const {
        std::lock_guard guard(m_statisticsMutex);
        return m_warmUps;
    }

    int generatedTokens() const { return m_generatedTokens.load(); }

private:
    void run() {
        for (;;) {
            std::function<void(bool)> job;
            bool ending = false;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_ending || !m_jobs.empty(); });
                if (m_jobs.empty()) {
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                ending = m_ending;
            }
            job(ending);
        }
    }

    static bool shouldAbort(void* data) {
        auto* engine = static_cast<LlamaEngine*>(data);
        if (engine->m_abortToken.stop_requested()) {
            return true;
        }
        std::lock_guard guard(engine->m_mutex);
        return engine->m_ending;
    }

    // Loads the model and makes the context on first use. A failure is kept as the description of
    // every request until a later attempt succeeds (the model may be installed meanwhile).
    bool ensureLoaded() {
        if (m_context) {
            return true;
        }
        initializeBackendOnce();
        const std::variant<fs::path, std::string> file = modelFileAt(m_options);
        if (const auto* failure = std::get_if<std::string>(&file)) {
            if (m_loadFailure != *failure) {
                qCWarning(lcLanguageModel) << "language model unavailable:" << failure->c_str();
            }
            m_loadFailure = *failure;
            return false;
        }
        const fs::path& path = std::get<fs::path>(file);
        QElapsedTimer clock;
        clock.start();
        llama_model_params modelParams = llama_model_default_params();
        modelParams.n_gpu_layers = 0;
        m_model = llama_model_load_from_file(path.c_str(), modelParams);
        if (!m_model) {
            m_loadFailure = localizedFormat(
                "言語モデル %@ を読み込めませんでした。ファイルが壊れているか、対応していない形式です。",
                {path.string()});
            qCWarning(lcLanguageModel) << "could not load" << path.c_str();
            return false;
        }
        const int threads = m_options.threads > 0 ? m_options.threads : defaultThreadCount();
        llama_context_params contextParams = llama_context_default_params();
        contextParams.n_ctx = std::uint32_t(std::max(512, m_options.contextTokens));
        contextParams.n_batch = 512;
        contextParams.n_ubatch = 512;
        contextParams.n_seq_max = 1;
        contextParams.n_threads = threads;
        contextParams.n_threads_batch = threads;
        contextParams.abort_callback = &LlamaEngine::shouldAbort;
        contextParams.abort_callback_data = this;
        contextParams.no_perf = true;
        m_context = llama_init_from_model(m_model, contextParams);
        if (!m_context) {
            llama_model_free(m_model);
            m_model = nullptr;
            m_loadFailure =
                localized("言語モデルの作業領域を確保できませんでした（メモリー不足の可能性があります）。");
            return false;
        }
        m_vocab = llama_model_get_vocab(m_model);
        const char* chatTemplate = llama_model_chat_template(m_model, nullptr);
        m_template = chatTemplate ? chatTemplate : "chatml";
        m_loadFailure.clear();
        qCInfo(lcLanguageModel) << "loaded" << path.c_str() << "in" << clock.elapsed() << "ms with" << threads
                                << "threads";
        return true;
    }

    // The chat template applied to the instructions (their examples as turns) and the mark, cut at the
    // mark.
    std::optional<std::pair<std::string, std::string>> templateAround(const std::string& instructions) {
        const std::string mark(utteranceMark);
        const ChatPrompt::Turns turns = ChatPrompt::turnsOf(instructions);
        std::vector<llama_chat_message> messages = {{"system", turns.system.c_str()}};
        for (const auto& [prompt, answer] : turns.examples) {
            messages.push_back({"user", prompt.c_str()});
            messages.push_back({"assistant", answer.c_str()});
        }
        messages.push_back({"user", mark.c_str()});
        for (const char* tmpl : {m_template.c_str(), "chatml"}) {
            std::vector<char> buffer(instructions.size() * 2 + 512);
            int length = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true,
                                                   buffer.data(), int(buffer.size()));
            if (length > int(buffer.size())) {
                buffer.resize(std::size_t(length));
                length = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true,
                                                   buffer.data(), int(buffer.size()));
            }
            if (length < 0) {
                continue; // a template libllama does not know: ChatML, which the catalogued models use
            }
            const std::string text(buffer.data(), std::size_t(length));
            const std::size_t at = text.find(mark);
            if (at != std::string::npos) {
                return std::make_pair(text.substr(0, at), text.substr(at + mark.size()));
            }
        }
        return std::nullopt;
    }

    std::vector<llama_token> tokenize(const std::string& text, bool addSpecial, bool parseSpecial) {
        std::vector<llama_token> tokens(text.size() + 8);
        int n = llama_tokenize(m_vocab, text.data(), int(text.size()), tokens.data(), int(tokens.size()),
                               addSpecial, parseSpecial);
        if (n < 0) {
            tokens.resize(std::size_t(-n));
            n = llama_tokenize(m_vocab, text.data(), int(text.size()), tokens.data(), int(tokens.size()),
                               addSpecial, parseSpecial);
        }
        tokens.resize(std::size_t(std::max(n, 0)));
        return tokens;
    }

    std::optional<std::vector<llama_token>> prefixTokens(const std::string& instructions) {
        const auto parts = templateAround(instructions);
        if (!parts) {
            return std::nullopt;
        }
        // The template's markers are special tokens; the instructions are the user's own words and
        // are read with them only because they sit in the same text (they come from the settings,
        // not from other applications' content, which is fenced and escaped by the prompt builder).
        return tokenize(parts->first, true, true);
    }

    // Feeds `tokens` at the positions after what the context holds; the last one's logits are kept.
    // Returns false when aborted or failed; the context's memory then no longer matches m_held.
    // With `everyLogit`, each fed token's logits are kept (at batch index i - from; one batch only).
    bool evaluate(const std::vector<llama_token>& tokens, std::size_t from, std::stop_token stop,
                  bool everyLogit = false) {
        m_abortToken = stop;
        const std::unique_ptr<llama_batch_ext, decltype(&llama_batch_ext_free)> batch(
            llama_batch_ext_init(m_context), llama_batch_ext_free);
        // Fed a few dozen tokens at a time, so that the recognizer waits little for its turn (below)
        // while the instructions are prepared; drafts are checked in one batch.
        constexpr std::size_t kTokensPerTurn = 64;
        const std::size_t capacity = everyLogit
                                         ? llama_n_batch(m_context)
                                         : std::min<std::size_t>(llama_n_batch(m_context), kTokensPerTurn);
        for (std::size_t start = from; start < tokens.size(); start += capacity) {
            const std::size_t end = std::min(tokens.size(), start + capacity);
            llama_batch_ext_clear(batch.get());
            for (std::size_t i = start; i < end; ++i) {
                const int index = llama_batch_ext_add_token(batch.get(), 0, tokens[i]);
                const llama_pos position = llama_pos(i);
                llama_batch_ext_set_pos(batch.get(), index, &position);
                if (everyLogit || i + 1 == tokens.size()) {
                    llama_batch_ext_set_output_logits(batch.get(), index, true);
                }
            }
            const int result = [&] {
                const ComputeTurns::Turn turn(ComputeTurns::shared());
                return llama_process(m_context, LLAMA_PROCESS_TYPE_DECODE, batch.get());
            }();
            if (result != 0) {
                m_abortToken = {};
                forgetHeld();
                return false;
            }
        }
        m_abortToken = {};
        return true;
    }

    void forgetHeld() {
        llama_memory_clear(llama_get_memory(m_context), false);
        m_held.clear();
        m_heldPrefix = 0;
    }

    // The most likely next token after the fed token at batch index `index` (-1: the last).
    llama_token greedyAt(int index) {
        const float* logits = llama_get_logits_ith(m_context, index);
        const int count = llama_vocab_n_tokens(m_vocab);
        return llama_token(std::max_element(logits, logits + count) - logits);
    }

    // Up to `limit` tokens that follow, in the utterance, the longest tail (three tokens at most) of
    // what was generated; none when the tail does not occur there.
    static std::vector<llama_token> draftFrom(const std::vector<llama_token>& utterance,
                                              const std::vector<llama_token>& generated, std::size_t limit) {
        for (std::size_t n = std::min<std::size_t>(3, generated.size()); n > 0; --n) {
            const auto tail = generated.end() - std::ptrdiff_t(n);
            const auto found = std::search(utterance.begin(), utterance.end(), tail, generated.end());
            if (found != utterance.end()) {
                const auto from = found + std::ptrdiff_t(n);
                const auto to =
                    from + std::ptrdiff_t(std::min<std::size_t>(limit, std::size_t(utterance.end() - from)));
                return {from, to};
            }
        }
        return {};
    }

    // Makes the context hold exactly `prefix` (the instructions' part), keeping it when it does
    // already. Returns the number of tokens found evaluated, or nothing when aborted.
    std::optional<int> evaluatePrefix(const std::vector<llama_token>& prefix, std::stop_token stop) {
        if (m_heldPrefix == prefix.size() && m_held.size() >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), m_held.begin())) {
            if (m_held.size() > prefix.size()) {
                llama_memory_seq_rm(llama_get_memory(m_context), 0, llama_pos(prefix.size()), -1);
                m_held.resize(prefix.size());
            }
            return int(prefix.size());
        }
        forgetHeld();
        if (prefix.size() + 64 > llama_n_ctx(m_context)) {
            return std::nullopt;
        }
        if (!evaluate(prefix, 0, stop)) {
            return std::nullopt;
        }
        m_held = prefix;
        m_heldPrefix = prefix.size();
        return 0;
    }

    LanguageModelResponse generate(const std::string& instructions, const std::string& prompt,
                                   std::stop_token stop, LanguageModelLlama::RequestStatistics& statistics) {
        const LanguageModelResponse cancelled =
            LanguageModelResponse::failure(localized("清書を中止しました。"));
        if (stop.stop_requested()) {
            statistics.aborted = true;
            return cancelled;
        }
        if (!ensureLoaded()) {
            return LanguageModelResponse::failure(m_loadFailure);
        }
        const auto parts = templateAround(instructions);
        if (!parts) {
            return LanguageModelResponse::failure(
                localized("言語モデルの対話形式を組み立てられませんでした。"));
        }
        const std::vector<llama_token> prefix = tokenize(parts->first, true, true);
        // The utterance is read as plain text: a special token's text inside it stays text.
        const std::vector<llama_token> utterance = tokenize(prompt, false, false);
        const std::vector<llama_token> suffix = tokenize(parts->second, false, true);
        const std::size_t maxTokens = utterance.size() * 2 + 16;
        if (prefix.size() + utterance.size() + suffix.size() + maxTokens > llama_n_ctx(m_context)) {
            return LanguageModelResponse::failure(localized("清書するには発話と指示が長すぎます。"));
        }

        const std::optional<int> reused = evaluatePrefix(prefix, stop);
        if (!reused) {
            statistics.aborted = stop.stop_requested();
            return stop.stop_requested() ? cancelled
                                         : LanguageModelResponse::failure(
                                               localized("清書の指示が長すぎて言語モデルに入りません。"));
        }
        statistics.reusedTokens = *reused;
        std::vector<llama_token> tokens = prefix;
        tokens.insert(tokens.end(), utterance.begin(), utterance.end());
        tokens.insert(tokens.end(), suffix.begin(), suffix.end());
        statistics.evaluatedTokens = int(tokens.size()) - *reused;
        if (!evaluate(tokens, prefix.size(), stop)) {
            statistics.aborted = stop.stop_requested();
            return stop.stop_requested()
                       ? cancelled
                       : LanguageModelResponse::failure(localized("言語モデルが応答しませんでした。"));
        }
        m_held = tokens;

        // Greedy decoding that drafts from the utterance: a rewrite mostly copies it, so after each
        // token the utterance's continuation of the last few tokens is fed with it in one batch, and
        // the longest run of drafted tokens that greedy decoding chooses itself is kept, so a copied
        // run costs one step. The answer is the greedy one, except that logits computed in a batch
        // round differently from one-token steps, which may tip a near tie; it stays the same for the
        // same dictation.
        const llama_memory_t memory = llama_get_memory(m_context);
        std::string answer;
        std::vector<llama_token> generated;
        bool finished = false;
        // A wider step costs more than a single token: the draft grows while drafts are kept and
        // shrinks while the model writes something else (repeating its instructions, say).
        std::size_t draftLength = 16;
        llama_token next = greedyAt(-1);
        while (!finished && generated.size() < maxTokens) {
            if (stop.stop_requested()) {
                statistics.aborted = true;
                return cancelled;
            }
            if (llama_vocab_is_eog(m_vocab, next)) {
                break;
            }
            const auto accept = [&](llama_token token) {
                char piece[256];
                const int length = llama_token_to_piece(m_vocab, token, piece, sizeof piece, 0, false);
                if (length > 0) {
                    answer.append(piece, std::size_t(length));
                }
                generated.push_back(token);
                ++statistics.generatedTokens;
                ++m_generatedTokens;
                finished = ChatPrompt::answerEnds(answer, prompt) || generated.size() >= maxTokens;
            };
            accept(next);
            if (finished) {
                break;
            }
            const std::vector<llama_token> draft =
                draftFrom(utterance, generated, std::min(draftLength, maxTokens - generated.size()));
            std::vector<llama_token> fed = m_held;
            fed.push_back(next);
            fed.insert(fed.end(), draft.begin(), draft.end());
            if (!evaluate(fed, m_held.size(), stop, true)) {
                statistics.aborted = stop.stop_requested();
                return stop.stop_requested()
                           ? cancelled
                           : LanguageModelResponse::failure(localized("言語モデルが応答しませんでした。"));
            }
            m_held.push_back(next);
            next = greedyAt(0);
            std::size_t kept = 0;
            for (; kept < draft.size() && !finished; ++kept) {
                if (draft[kept] != next || llama_vocab_is_eog(m_vocab, next)) {
                    break;
                }
                accept(draft[kept]);
                m_held.push_back(draft[kept]);
                next = greedyAt(int(kept) + 1);
            }
            if (!draft.empty()) {
                draftLength = kept == draft.size() ? std::min<std::size_t>(16, draftLength * 2)
                                                   : std::max<std::size_t>(2, kept + 1);
            }
            // The drafted tokens not kept leave the context's memory.
            if (fed.size() > m_held.size()) {
                llama_memory_seq_rm(memory, 0, llama_pos(m_held.size()), -1);
            }
        }
        return LanguageModelResponse::answer(ChatPrompt::finishedAnswer(answer, prompt));
    }

    const LanguageModelLlama::Options m_options;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void(bool)>> m_jobs; // guarded by m_mutex
    bool m_ending = false;                        // guarded by m_mutex

    mutable std::mutex m_statisticsMutex;
    LanguageModelLlama::RequestStatistics m_last; // guarded by m_statisticsMutex
    int m_warmUps = 0;                            // guarded by m_statisticsMutex
    std::atomic<int> m_generatedTokens = 0;

    // Engine thread only (read by the abort callback while the engine thread waits in llama_process).
    llama_model* m_model = nullptr;
    llama_context* m_context = nullptr;
    const llama_vocab* m_vocab = nullptr;
    std::string m_template;
    std::string m_loadFailure;
    std::vector<llama_token> m_held; // the tokens the context's memory holds, in order
    std::size_t m_heldPrefix = 0;    // how many of them are one session's instructions part
    std::stop_token m_abortToken;

    std::thread m_thread; // last: started once everything above exists
};

namespace {

class LlamaSession final : public LanguageModelSession {
public:
    LlamaSession(std::shared_ptr<LlamaEngine> engine, std::string instructions)
        : m_engine(std::move(engine))
        , m_instructions(std::move(instructions)) {}

    void prewarm() override {
        // The engine outlives its queue, and the job holds the session's text by value.
        m_engine->post([engine = m_engine.get(), instructions = m_instructions](bool ending) {
            if (!ending) {
                engine->prewarm(instructions);
            }
        });
    }

    QFuture<LanguageModelResponse> respond(std::string prompt, std::stop_token stop) override {
        auto promise = std::make_shared<QPromise<LanguageModelResponse>>();
        promise->start();
        QFuture<LanguageModelResponse> future = promise->future();
        m_engine->post([engine = m_engine.get(), instructions = m_instructions, prompt = std::move(prompt),
                        stop = std::move(stop), promise](bool ending) {
            LanguageModelResponse response =
                ending ? LanguageModelResponse::failure(localized("清書を中止しました。"))
                       : engine->respond(instructions, prompt, stop);
            promise->addResult(std::move(response));
            promise->finish();
        });
        return future;
    }

private:
    std::shared_ptr<LlamaEngine> m_engine;
    const std::string m_instructions;
};

} // namespace

LanguageModelLlama::LanguageModelLlama(Options options)
    : m_engine(std::make_shared<LlamaEngine>(std::move(options))) {}

LanguageModelLlama::~LanguageModelLlama() = default;

std::shared_ptr<LanguageModelSession> LanguageModelLlama::makeSession(std::string instructions) {
    return std::make_shared<LlamaSession>(m_engine, std::move(instructions));
}

LanguageModelLlama::RequestStatistics LanguageModelLlama::lastRequest() const {
    return m_engine->lastRequest();
}

int LanguageModelLlama::finishedWarmUps() const {
    return m_engine->finishedWarmUps();
}

int LanguageModelLlama::generatedTokens() const {
    return m_engine->generatedTokens();
}

} // namespace quillet::platform
