// What the polishing service adds to a model request: polish() against an engine that answers at once,
// compared with the same HTTP request made directly, and with the backend session's respond() alone.
// The overhead is the difference of the medians (goal: at most 2 ms).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include "platform/linux/llm/LanguageModelLoader.h"
#include "polishing/LocalEngineServer.h"
#include "refinement/PolishingService.h"

namespace {

using namespace quillet;
using nlohmann::json;

const std::string instructions = [] {
    std::string text;
    for (int line = 0; line < 12; ++line) {
        text += "あなたは日本語の音声入力の清書係です。発話の中身を清書した日本語だけを出力します。\n";
    }
    return text;
}();
const std::string utterance = "えーと、会議は3時からじゃなくて4時からです。資料は前日までに送ります。";

test::LocalEngineServer& server() {
    static test::LocalEngineServer instance([](const test::EngineRequest&) {
        return test::EngineReply::json(test::llamaChatAnswer("会議は4時からです。"));
    });
    return instance;
}

platform::LanguageModelSetting setting() {
    return {platform::LanguageModelSetting::Backend::llamaServer, server().address(), "", ""};
}

void BM_RawRequest(benchmark::State& state) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QString::fromStdString(server().address() + "/v1/chat/completions")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const json body = {
        {"messages", json::array({{{"role", "system"}, {"content", instructions}},
                                  {{"role", "user"}, {"content", "<発話>" + utterance + "</発話>"}}})},
        {"stream", false},
        {"temperature", 0},
        {"top_k", 1},
        {"cache_prompt", true}};
    for (auto _ : state) {
        const std::string text = body.dump();
        QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(text));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const json answer = json::parse(reply->readAll().toStdString());
        benchmark::DoNotOptimize(answer["choices"][0]["message"]["content"].get<std::string>());
        reply->deleteLater();
    }
}

void BM_SessionRespond(benchmark::State& state) {
    const auto model = platform::makeLanguageModel(setting());
    for (auto _ : state) {
        QFuture<platform::LanguageModelResponse> future =
            model->makeSession(instructions)->respond("<発話>" + utterance + "</発話>", {});
        QFutureWatcher<platform::LanguageModelResponse> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished()) {
            loop.exec();
        }
        benchmark::DoNotOptimize(future.result().content);
    }
}

void BM_Polish(benchmark::State& state) {
    PolishingService service(platform::makeLanguageModel(setting()),
                             [](RecognitionLanguage) { return instructions; });
    std::uint64_t generation = 0;
    for (auto _ : state) {
        QEventLoop loop;
        PolishingOutcome outcome;
        [](PolishingService& service, std::uint64_t generation, PolishingOutcome& out,
           QEventLoop& loop) -> QCoro::Task<> {
            out = co_await service.polish(utterance, instructions, RecognitionLanguage::japanese, generation,
                                          1.0);
            loop.quit();
        }(service, ++generation, outcome, loop);
        if (outcome.text.empty()) {
            loop.exec();
        }
        if (!outcome.isPolished()) {
            state.SkipWithError("polish did not return the answer");
            break;
        }
    }
}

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
