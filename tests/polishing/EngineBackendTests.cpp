// The two engine backends against a real HTTP server on 127.0.0.1, through the polishing service as
// the application uses them: the protocol each engine expects, the bad answers a server can give, and
// what happens to a request that outlives its time limit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/linux/llm/LanguageModelLoader.h"
#include "polishing/PolishingTestSupport.h"

namespace quillet::test {
namespace {

using nlohmann::json;
using platform::LanguageModelSetting;
using namespace std::chrono_literals;

// Holds what differs between the engines, so that each test body can run unchanged for both. The
// function members are plain pointers, which the lambdas below can fill because they capture
// nothing.
struct EngineCase {
    const char* name;
    LanguageModelSetting::Backend backend;
    const char* chatPath;
    json (*answer)(const std::string& content);
    json (*errorBody)(const std::string& message);
};

void PrintTo(const EngineCase& engine, std::ostream* out) {
    *out << engine.name;
}

const EngineCase engines[] = {
    {"llamaServer", LanguageModelSetting::Backend::llamaServer, "/v1/chat/completions", llamaChatAnswer,
     [](const std::string& message) -> json {
         // One engine wraps the message in an object, the other sends it as a bare string; the
         // error case further down expects the same text from both. The lambdas name their return
         // type because a braced list alone has no type to deduce.
         return {{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}};
     }},
    {"ollama", LanguageModelSetting::Backend::ollama, "/api/chat", ollamaChatAnswer,
     [](const std::string& message) -> json {
         return {{"error", message}};
     }},
};

class EngineBackendTest : public ::testing::TestWithParam<EngineCase> {
protected:
    // Goes through the same loader and settings type for both engines, so only the backend value
    // selects the protocol. The address differs for each test server, so every server gets a
    // service of its own.
    PolishingService makeService(const std::string& address) {
        LanguageModelSetting setting;
        setting.backend = GetParam().backend;
        setting.address = address;
        setting.model = "test-model";
        return PolishingService(platform::makeLanguageModel(setting, httpClient(), kSettingsFile), baseInstructionsFor);
    }
};

TEST_P(EngineBackendTest, ReturnsTheAnswerExactlyAndAsksForGreedyDecoding) {
    const EngineCase engine = GetParam();
    // The handler borrows engine, which is declared first and therefore outlives the server.
    LocalHttpServer server([&](const HttpServerRequest&) {
        // The leading space and the trailing newline must survive: the service is not to trim what
        // the model returned.
        return HttpServerReply::json(engine.answer(" 会議は4時からです。\n"));
    });
    PolishingService service = makeService(server.address());

    const TimedOutcome result = polishNow(service, "えーと会議は4時から", 10, 1, "清書の指示");

    EXPECT_EQ(result.outcome, PolishingOutcome::polished(" 会議は4時からです。\n"))
        << kindName(result.outcome);
    const auto requests = server.requests();
    // Exactly one request shows that polishing neither warms up first nor retries. It is an ASSERT
    // because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    const json& body = requests[0].json;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, engine.chatPath);
    EXPECT_EQ(body["stream"], false);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "清書の指示"}}));
    // The utterance is sent inside 発話 tags, apart from the instructions, which travel as the
    // system message.
    EXPECT_EQ(body["messages"][1], (json{{"role", "user"}, {"content", "<発話>えーと会議は4時から</発話>"}}));
    EXPECT_EQ(body["model"], "test-model");
    // Both engines are asked for temperature 0 and top_k 1, which leaves only the likeliest token
    // at each step. Ollama expects these under "options", llama-server at the top level.
    if (engine.backend == LanguageModelSetting::Backend::ollama) {
        EXPECT_EQ(body["think"], false);
        EXPECT_EQ(body["options"]["temperature"], 0);
        EXPECT_EQ(body["options"]["top_k"], 1);
        EXPECT_TRUE(body["options"].contains("seed"));
    } else {
        EXPECT_EQ(body["temperature"], 0);
        EXPECT_EQ(body["top_k"], 1);
        EXPECT_EQ(body["cache_prompt"], true);
    }
}

TEST_P(EngineBackendTest, PrepareWarmsUpTheInstructionsWithoutGenerating) {
    const EngineCase engine = GetParam();
    LocalHttpServer server(
        [&](const HttpServerRequest&) { return HttpServerReply::json(engine.answer("")); });
    PolishingService service = makeService(server.address());

    ASSERT_TRUE(runTask(service.prepare("準備する指示", 7)));
    const size_t expectedWarmUps = engine.backend == LanguageModelSetting::Backend::ollama ? 2 : 1;
    // The count is waited for, so the test does not depend on the warm-up requests having arrived
    // when prepare() finishes.
    ASSERT_TRUE(server.waitUntil([&] { return server.requests().size() == expectedWarmUps; }, 5s));

    const auto requests = server.requests();
    const json& last = requests.back().json;
    EXPECT_EQ(last["messages"][0]["content"], "準備する指示");
    if (engine.backend == LanguageModelSetting::Backend::ollama) {
        // First the model is loaded (no messages), then the instructions are evaluated.
        EXPECT_EQ(requests[0].json["messages"], json::array());
        EXPECT_EQ(requests[0].json["model"], "test-model");
        // Ollama is asked for a single token and llama-server for none, so the instructions are
        // evaluated with next to no output.
        EXPECT_EQ(last["options"]["num_predict"], 1);
    } else {
        EXPECT_EQ(last["n_predict"], 0);
        EXPECT_EQ(last["cache_prompt"], true);
    }
}

// The reply is built by a function because its body depends on the engine. descriptionPart is a
// fragment that the description has to contain, not the whole text.
struct BadAnswer {
    const char* name;
    HttpServerReply (*reply)(const EngineCase& engine);
    const char* descriptionPart;
};

// The content alone is 10,485,760 characters, so with the JSON around it the body is a little over
// 10 MiB.
std::string tenMegabyteAnswer(const EngineCase& engine) {
    return engine.answer(std::string(10 * 1024 * 1024, 'a')).dump();
}

const BadAnswer badAnswers[] = {
    {"notJson", [](const EngineCase&) { return HttpServerReply::raw("<html>Bad Gateway</html>"); },
     "読み取れません"},
    {"truncatedJson",
     [](const EngineCase& engine) {
         // Half of a correct answer: it begins as proper JSON but its braces are never closed.
         const std::string whole = engine.answer("清書").dump();
         return HttpServerReply::raw(whole.substr(0, whole.size() / 2));
     },
     "読み取れません"},
    {"missingContent",
     [](const EngineCase&) {
         // One body serves both engines: "choices" is there but empty, and "message" is absent.
         return HttpServerReply::json({{"choices", json::array()}, {"done", true}});
     },
     "読み取れません"},
    {"contentNotText",
     [](const EngineCase& engine) {
         // The shape of the answer shows where the content sits: under choices[0].message or
         // directly under message. The number 42 then takes the place of the text.
         json answer = engine.answer("x");
         (answer.contains("choices") ? answer["choices"][0]["message"] : answer["message"])["content"] = 42;
         return HttpServerReply::json(answer);
     },
     "読み取れません"},
    {"contentNotUtf8",
     [](const EngineCase& engine) {
         // The bytes go in after dump(), since the JSON library throws when asked to write invalid
         // UTF-8. FF, FE and FD cannot occur in valid UTF-8.
         std::string body = engine.answer("@@@").dump();
         body.replace(body.find("@@@"), 3, "\xff\xfe\xfd");
         return HttpServerReply::raw(body);
     },
     "読み取れません"},
    {"serverErrorWithBody",
     [](const EngineCase& engine) {
         // The server's own message has to reach the description, right after the status code.
         return HttpServerReply::json(engine.errorBody("model failed to load"), 500);
     },
     "HTTP 500）：model failed to load"},
    {"notFoundWithoutBody", [](const EngineCase&) { return HttpServerReply::raw("", 404); }, "HTTP 404"},
    {"redirectNotFollowed", [](const EngineCase&) { return HttpServerReply::raw("", 302); }, "HTTP 302"},
    {"tenMegabytes", [](const EngineCase& engine) { return HttpServerReply::raw(tenMegabyteAnswer(engine)); },
     "大きすぎる"},
    {"closedMidAnswer",
     [](const EngineCase& engine) {
         return HttpServerReply::closeMidAnswer(engine.answer(std::string(4000, 'b')).dump());
     },
     "途中で接続を切りました"},
};

TEST_P(EngineBackendTest, BadAnswersAreUnavailableWithADescription) {
    const EngineCase engine = GetParam();
    for (const BadAnswer& bad : badAnswers) {
        SCOPED_TRACE(bad.name);
        const HttpServerReply reply = bad.reply(engine);
        // Each bad answer gets a new server and service, so one case cannot influence the next.
        // The handler returns a copy of the reply for each request.
        LocalHttpServer server([&](const HttpServerRequest&) { return reply; });
        PolishingService service = makeService(server.address());

        const TimedOutcome result = polishNow(service, "テキスト", 10);

        EXPECT_EQ(result.outcome.kind, PolishingOutcome::Kind::unavailable) << kindName(result.outcome);
        EXPECT_NE(result.outcome.text.find(bad.descriptionPart), std::string::npos) << result.outcome.text;
        // The description must name the engine too, so that a user can tell which program to look
        // at.
        EXPECT_NE(result.outcome.text.find(
                      engine.backend == LanguageModelSetting::Backend::ollama ? "Ollama" : "llama-server"),
                  std::string::npos)
            << result.outcome.text;
    }
}

TEST_P(EngineBackendTest, NothingListeningIsUnavailableNamingTheAddress) {
    std::string address;
    {
        // Starting a server and letting it go yields an address that was valid a moment ago and
        // now refuses connections. Its handler is not expected to run.
        LocalHttpServer closed([](const HttpServerRequest&) { return HttpServerReply::hang(); });
        address = closed.address();
    }
    PolishingService service = makeService(address);

    const TimedOutcome result = polishNow(service, "テキスト", 10);

    EXPECT_EQ(result.outcome.kind, PolishingOutcome::Kind::unavailable) << kindName(result.outcome);
    EXPECT_NE(result.outcome.text.find("接続できません"), std::string::npos) << result.outcome.text;
    EXPECT_NE(result.outcome.text.find(address), std::string::npos) << result.outcome.text;
}

TEST_P(EngineBackendTest, RequestStillRunningAtTheLimitIsCancelledAndItsAnswerDropped) {
    const EngineCase engine = GetParam();
    struct Case {
        const char* name;
        HttpServerReply reply;
    };
    // The late replies come after 900 ms against a limit of 400 ms, so they would arrive 500 ms
    // too late. The late error must also end as a timeout, not as unavailable.
    const Case cases[] = {
        {"hung", HttpServerReply::hang()},
        {"answersTooLate", HttpServerReply::json(engine.answer("遅すぎる答え")).after(900ms)},
        {"failsTooLate", HttpServerReply::json(engine.errorBody("late failure"), 500).after(900ms)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const HttpServerRequest&) { return c.reply; });
        PolishingService service = makeService(server.address());

        const TimedOutcome result = polishNow(service, "テキスト", 0.4);

        EXPECT_EQ(result.outcome, PolishingOutcome::timedOut()) << kindName(result.outcome);
        // A lower bound as well, so that a service that gives up early does not pass.
        EXPECT_GE(result.elapsed, 400ms);
        // The request is aborted at the limit: the server sees its connection closed while it still
        // holds the answer back.
        EXPECT_TRUE(server.waitUntil([&] { return server.abandonedByClient() == 1; }, 2s));
    }
}

TEST_P(EngineBackendTest, AnswerBeforeTheLimitArrivesAtOnceAndNothingIsCancelledLater) {
    const EngineCase engine = GetParam();
    LocalHttpServer server([&](const HttpServerRequest&) {
        // 50 ms is far below the limit of 1.5 s, so a result that takes as long as the limit can
        // only come from waiting for the timer.
        return HttpServerReply::json(engine.answer("早い答え")).after(50ms);
    });
    PolishingService service = makeService(server.address());

    const TimedOutcome result = polishNow(service, "テキスト", 1.5);

    EXPECT_EQ(result.outcome, PolishingOutcome::polished("早い答え")) << kindName(result.outcome);
    EXPECT_LT(result.elapsed, 1500ms) << "the answer waited for the limit";
    spinFor(1700ms); // past the limit: the timer fires, resolves nothing, closes nothing
    // The counterpart of the test above: a request that was answered must not be counted as
    // abandoned, nor sent a second time.
    EXPECT_EQ(server.abandonedByClient(), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(EngineBackendTest, ConcurrentCallsKeepTheirOwnOutcomes) {
    const EngineCase engine = GetParam();
    // Each answer echoes its utterance; the first call's answer comes last, the third never comes.
    LocalHttpServer server([&](const HttpServerRequest& request) {
        // The handler chooses its behaviour by the utterance, not by the order of arrival, which
        // concurrent requests do not guarantee.
        const std::string utterance = userContent(request);
        if (utterance.find("三") != std::string::npos) {
            return HttpServerReply::hang();
        }
        HttpServerReply reply = HttpServerReply::json(engine.answer("答え:" + utterance));
        return utterance.find("一") != std::string::npos ? std::move(reply).after(300ms) : reply;
    });
    PolishingService service = makeService(server.address());

    // The lambda has a name because the coroutine reaches service through the closure, which must
    // stay alive until the coroutine has finished.
    auto both = [&]() -> QCoro::Task<std::vector<PolishingOutcome>> {
        // QCoro tasks start running when they are created, so the three calls are under way
        // together before the first co_await. The results are collected in call order, although
        // the second answer arrives before the first.
        auto first = service.polish("一", "INSTR", RecognitionLanguage::japanese, 1, 5);
        auto second = service.polish("二", "INSTR", RecognitionLanguage::japanese, 2, 5);
        auto third = service.polish("三", "INSTR", RecognitionLanguage::japanese, 3, 0.5);
        std::vector<PolishingOutcome> outcomes;
        outcomes.push_back(co_await first);
        outcomes.push_back(co_await second);
        outcomes.push_back(co_await third);
        co_return outcomes;
    };
    // Ten seconds is more than the longest limit of the calls, 5 s, so an empty result means that
    // a call never finished.
    const auto outcomes = runTask(both(), 10s);

    ASSERT_TRUE(outcomes.has_value());
    EXPECT_EQ((*outcomes)[0], PolishingOutcome::polished("答え:<発話>一</発話>"));
    EXPECT_EQ((*outcomes)[1], PolishingOutcome::polished("答え:<発話>二</発話>"));
    EXPECT_EQ((*outcomes)[2], PolishingOutcome::timedOut());
}

// Runs each test above once for each engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, EngineBackendTest, ::testing::ValuesIn(engines),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillet::test
