// What the polishing service adds to a model request: polish() against an engine that answers at once,
// compared with the same HTTP request made directly, and with the backend session's respond() alone.
// The overhead is the difference of the medians (goal: at most 2 ms).

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include "platform/linux/llm/LanguageModelLoader.h"
#include "refinement/PolishingService.h"
#include "support/LocalHttpServer.h"

namespace {

using namespace quillet;
using nlohmann::json;

// One prompt line repeated twelve times. Raw requests, sessions and the polishing service all send
// this same text, so their times differ by the path taken and not by the prompt.
const std::string instructions = [] {
    std::string text;
    for (int line = 0; line < 12; ++line) {
        text += "あなたは日本語の音声入力の清書係です。発話の中身を清書した日本語だけを出力します。\n";
    }
    return text;
}();
const std::string utterance = "えーと、会議は3時からじゃなくて4時からです。資料は前日までに送ります。";

// Starts on first use and gives every request the same completion without looking at it, so no
// model time enters the figures.
test::LocalHttpServer& server() {
    static test::LocalHttpServer instance([](const test::HttpServerRequest&) {
        return test::HttpServerReply::json(
            {{"choices",
              {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "会議は4時からです。"}}}}}},
             {"object", "chat.completion"}});
    });
    return instance;
}

// A single client shared by the session benchmark and the polishing service.
std::shared_ptr<platform::LocalHttpClient> httpClient() {
    static const auto client = std::make_shared<platform::LocalHttpClient>();
    return client;
}

// Reading the address starts the server if it is not running yet.
platform::LanguageModelSetting setting() {
    return {platform::LanguageModelSetting::Backend::llamaServer, server().address(), "", ""};
}

// Built once, but rawRequest serializes it for each request, so the cost of dump() is part of the
// raw time. The user message carries the same tags that BM_SessionRespond puts around the
// utterance.
const json& rawBody() {
    static const json body = {
        {"messages", json::array({{{"role", "system"}, {"content", instructions}},
                                  {{"role", "user"}, {"content", "<発話>" + utterance + "</発話>"}}})},
        {"stream", false},
        {"temperature", 0},
        {"top_k", 1},
        {"cache_prompt", true}};
    return body;
}

// The same request as the llama-server backend makes, straight from the calling thread.
std::string rawRequest(QNetworkAccessManager& manager) {
    // Blocks in a local event loop until the reply has finished. Connecting after post() loses
    // nothing, because the request makes progress only once the loop runs. An answer that is not
    // JSON makes parse throw and ends the benchmark.
    QNetworkRequest request(QUrl(QString::fromStdString(server().address() + "/v1/chat/completions")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(rawBody().dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const json answer = json::parse(reply->readAll().toStdString());
    reply->deleteLater();
    return answer["choices"][0]["message"]["content"].get<std::string>();
}

// Holds references to the caller's outcome and loop across the suspension, so both must stay alive
// until quit() has been called.
QCoro::Task<> polishInto(PolishingService& service, std::uint64_t generation, PolishingOutcome& out,
                         QEventLoop& loop) {
    out = co_await service.polish(utterance, instructions, RecognitionLanguage::japanese, generation, 1.0);
    loop.quit();
}

// Turns the coroutine into a blocking call. It runs at once up to its first real suspension. If it
// has already finished, its quit() came before any exec() and had no effect, so a filled text
// means the loop must not be entered; otherwise exec() waits for the quit() still to come.
PolishingOutcome polishOnce(PolishingService& service, std::uint64_t generation) {
    QEventLoop loop;
    PolishingOutcome outcome;
    polishInto(service, generation, outcome, loop);
    if (outcome.text.empty()) {
        loop.exec();
    }
    return outcome;
}

// One manager serves all raw requests, which lets Qt reuse a connection that stays open. NoProxy
// keeps a configured proxy out of the local round trip. The object is never deleted, so no
// destructor runs after main's application object is gone.
QNetworkAccessManager& rawManager() {
    static QNetworkAccessManager* const manager = [] {
        auto* m = new QNetworkAccessManager;
        m->setProxy(QNetworkProxy::NoProxy);
        return m;
    }();
    return *manager;
}

void BM_RawRequest(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(rawRequest(rawManager()));
    }
}

// The model is made once outside the loop, while each iteration makes a new session, so creating
// the session is part of the measured time.
void BM_SessionRespond(benchmark::State& state) {
    const auto model = platform::makeLanguageModel(setting(), httpClient(), "Quillet.conf");
    for (auto _ : state) {
        QFuture<platform::LanguageModelResponse> future =
            model->makeSession(instructions)->respond("<発話>" + utterance + "</発話>", {});
        QFutureWatcher<platform::LanguageModelResponse> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        // A future that is already finished needs no waiting. One that finishes after this check
        // still wakes the loop, because the watcher delivers its signal as an event.
        if (!future.isFinished()) {
            loop.exec();
        }
        benchmark::DoNotOptimize(future.result().content);
    }
}

// One service for both polish benchmarks, created on first use and kept until the process ends.
PolishingService& service() {
    static PolishingService* const instance =
        new PolishingService(platform::makeLanguageModel(setting(), httpClient(), "Quillet.conf"),
                             [](RecognitionLanguage) { return instructions; });
    return *instance;
}

// The library calls this function several times, to find the iteration count and for each
// repetition, while the service lives on. The static counter keeps the generations rising across
// those calls.
void BM_Polish(benchmark::State& state) {
    static std::uint64_t generation = 0;
    for (auto _ : state) {
        if (!polishOnce(service(), ++generation).isPolished()) {
            state.SkipWithError("polish did not return the answer");
            break;
        }
    }
}

// Raw request and polish in alternation, so that both see the same load on the machine; the counters
// are the medians of each and of the per-pair difference (the overhead).
void BM_PolishOverheadPaired(benchmark::State& state) {
    // Starts at 1,073,741,824, far above the count BM_Polish begins from 0, since both feed
    // generations to the same service.
    static std::uint64_t generation = 1u << 30;
    std::vector<double> raw;
    std::vector<double> polished;
    std::vector<double> difference;
    QElapsedTimer clock;
    for (auto _ : state) {
        // Pairs swap their order so that neither side always goes first. In pair 0 rawFirst is
        // true and turn 0 is the raw request; in pair 1 it is false, so turn 0 polishes and turn 1
        // is raw.
        const bool rawFirst = raw.size() % 2 == 0;
        double rawMicros = 0;
        double polishMicros = 0;
        for (int turn = 0; turn < 2; ++turn) {
            clock.start();
            if ((turn == 0) == rawFirst) {
                benchmark::DoNotOptimize(rawRequest(rawManager()));
                rawMicros = double(clock.nsecsElapsed()) / 1000.0;
            } else {
                benchmark::DoNotOptimize(polishOnce(service(), ++generation));
                polishMicros = double(clock.nsecsElapsed()) / 1000.0;
            }
        }
        raw.push_back(rawMicros);
        polished.push_back(polishMicros);
        // Subtracted within the pair, so the median of these need not equal the difference of the
        // two medians. Raw 100, 200, 900 and polish 150, 260, 910 give differences 50, 60, 10 with
        // median 50, while the medians differ by 60.
        difference.push_back(polishMicros - rawMicros);
    }
    // Sorts a copy, so the three vectors keep their pairing.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    state.counters["raw_median_us"] = median(raw);
    state.counters["polish_median_us"] = median(polished);
    state.counters["overhead_median_us"] = median(difference);
}

// Much of the work is waiting in an event loop, which CPU time would miss, hence real time. Nine
// repetitions of at least 1 s each are reported only as aggregates such as mean, median and
// deviation.
BENCHMARK(BM_RawRequest)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SessionRespond)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Polish)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PolishOverheadPaired)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

} // namespace

// The application object must exist before the benchmarks create their network objects and event
// loops; those are function statics or locals, so none is made before the run starts.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
