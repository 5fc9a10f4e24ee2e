// The setting that chooses the engine, the rule that keeps requests on this machine, and the promise
// that what the user said never reaches the log. (Reading the setting from the file is the settings
// store's, tested with it.)

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include "platform/linux/llm/LanguageModelLoader.h"
#include "platform/linux/llm/LanguageModelUnconfigured.h"
#include "polishing/PolishingTestSupport.h"
#include "storage/SettingsStore.h"

namespace quillet::test {
namespace {

using platform::LanguageModelSetting;
using Backend = LanguageModelSetting::Backend;
using namespace std::chrono_literals;

TEST(LanguageModelAddressTest, OnlyThisMachineUnlessTheUserAllowsTheHost) {
    struct Case {
        const char* address;
        const char* allowedHost;
        bool permitted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "", true},
        {"http://127.8.9.10:8080", "", true},
        {"http://[::1]:11434", "", true},
        {"http://localhost:11434", "", true},
        {"https://LOCALHOST/base/", "", true},
        {"http://192.168.1.20:8080", "", false},
        {"http://0.0.0.0:8080", "", false},
        {"http://[::]:8080", "", false},
        {"http://llm.example.com:8080", "", false},
        {"http://localhost.example.com:8080", "", false},
        {"http://127.0.0.1.example.com/", "", false},
        {"http://user@192.168.1.20:8080", "192.168.1.20", false}, // credentials in the address are refused
        {"ftp://127.0.0.1/", "", false},
        {"127.0.0.1:8080", "", false}, // no scheme
        {"", "", false},
        {"http://192.168.1.20:8080", "192.168.1.20", true},
        {"http://LLM.example.com:8080", "llm.example.com", true},
        {"http://[fd00::5]:8080", "[fd00::5]", true},
        {"http://192.168.1.21:8080", "192.168.1.20", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::isPermittedAddress(c.address, c.allowedHost), c.permitted)
            << c.address << " allowed=" << c.allowedHost;
    }
}

PolishingService serviceFor(const LanguageModelSetting& setting) {
    return PolishingService(platform::makeLanguageModel(setting, httpClient(), kSettingsFile),
                            baseInstructionsFor);
}

TEST(LanguageModelLoaderTest, UnusableSettingsAnswerAtOnceWithWhatToSetUp) {
    struct Case {
        const char* name;
        LanguageModelSetting setting;
        const char* descriptionPart;
    };
    const Case cases[] = {
        {"noLanguageModel", {Backend::none, "", "", "", "", ""}, "Quillet.conf の [languageModel]"},
        {"ollamaWithoutModel",
         {Backend::ollama, "http://127.0.0.1:1", "", "", "", ""},
         "languageModel/model"},
        {"remoteHostNotAllowed",
         {Backend::llamaServer, "http://192.0.2.7:8080", "", "", "", ""},
         "languageModel/allowedHost"},
        {"remoteHostAllowedIsAnotherOne",
         {Backend::ollama, "http://192.0.2.7:8080", "m", "192.0.2.8", "", ""},
         "192.0.2.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolishingService service = serviceFor(c.setting);
        ASSERT_TRUE(runTask(service.prepare("INSTR", 1))); // a warm-up that must not fail either

        const TimedOutcome result = polishNow(service, "テキスト", 5);

        EXPECT_EQ(result.outcome.kind, PolishingOutcome::Kind::unavailable) << kindName(result.outcome);
        // polishNow turns a call that hangs into an unavailable outcome too, with a text of its
        // own; this check tells that apart from a real description.
        EXPECT_NE(result.outcome.text.find(c.descriptionPart), std::string::npos) << result.outcome.text;
    }
}

// Both halves use the same server and address, and only allowedHost differs. The second half shows
// that the server can be reached, which gives the empty request list of the first its meaning.
TEST(LanguageModelLoaderTest, AHostOutsideIsUsedOnlyWhenExplicitlyAllowed) {
    // 0.0.0.0 is not a loopback address, yet a connection to it reaches this machine: it stands in for
    // a host elsewhere without anything leaving the machine.
    LocalHttpServer server(
        [](const HttpServerRequest&) { return HttpServerReply::json(llamaChatAnswer("届いた")); });
    const std::string address = "http://0.0.0.0:" + std::to_string(server.port());

    PolishingService refused = serviceFor({Backend::llamaServer, address, "", "", "", ""});
    EXPECT_EQ(polishNow(refused, "テキスト", 5).outcome.kind, PolishingOutcome::Kind::unavailable);
    // The outcome alone would not prove this, since a request that was sent and failed could end
    // as unavailable too. The list has to be read before the allowed service sends to the same
    // server.
    EXPECT_TRUE(server.requests().empty()) << "a request went to a host that was not allowed";

    PolishingService allowed = serviceFor({Backend::llamaServer, address, "", "0.0.0.0", "", ""});
    EXPECT_EQ(polishNow(allowed, "テキスト", 5).outcome, PolishingOutcome::polished("届いた"));
}

TEST(StoredSettingTest, TheStoredEngineServesThePolishing) {
    LocalHttpServer server(
        [](const HttpServerRequest&) { return HttpServerReply::json(ollamaChatAnswer("設定どおり")); });
    TemporaryDirectory directory;
    const std::filesystem::path file = directory.path() / "Quillet.conf";
    // Written through one store and read through another, so the setting has to survive the trip
    // through the file and cannot come from memory.
    SettingsStore(file).setLanguageModelSetting({Backend::ollama, server.address(), "m", "", "", ""});
    SettingsStore store(file);
    PolishingService service(
        platform::makeLanguageModel(store.languageModelSetting(), httpClient(), store.file().string()),
        baseInstructionsFor);

    EXPECT_EQ(polishNow(service, "テキスト", 5).outcome, PolishingOutcome::polished("設定どおり"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The path shows which engine was chosen: /api/chat is Ollama's chat endpoint, whereas
    // llama-server takes chats at /v1/chat/completions.
    EXPECT_EQ(server.requests()[0].path, "/api/chat");
}

TEST(LanguageModelSettingTest, EmptyAddressMeansTheEnginesUsualLocalPort) {
    // The extra parentheses keep the preprocessor from reading the commas inside the braces as
    // separators of further macro arguments.
    EXPECT_EQ((LanguageModelSetting{Backend::llamaServer, "", "", "", "", ""}.effectiveAddress()),
              "http://127.0.0.1:8080");
    EXPECT_EQ((LanguageModelSetting{Backend::ollama, "", "", "", "", ""}.effectiveAddress()),
              "http://127.0.0.1:11434");
    EXPECT_EQ((LanguageModelSetting{Backend::ollama, "http://[::1]:1", "", "", "", ""}.effectiveAddress()),
              "http://[::1]:1");
}

// Every record written while the capture is installed, of every category and level.
class LogCapture {
public:
    LogCapture() {
        // The list is static and outlives each capture, so records of an earlier one are dropped
        // before the handler goes in.
        s_records.clear();
        // A category can be switched off in code or by rules, and a leak through it would then go
        // unseen.
        QLoggingCategory::setFilterRules("*=true");
        m_previous = qInstallMessageHandler(&LogCapture::record);
    }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // Returns a copy made under the lock, since another thread may still be logging while the
    // caller walks through the list.
    static std::vector<std::string> records() {
        std::lock_guard guard(s_mutex);
        return s_records;
    }

private:
    // Static because Qt takes a plain function pointer as handler, with no room for an object;
    // hence the shared list, and the lock, as messages can come from several threads. A null
    // category becomes an empty string, because building a std::string from null is undefined.
    // Nothing is passed on to the previous handler.
    static void record(QtMsgType, const QMessageLogContext& context, const QString& message) {
        std::lock_guard guard(s_mutex);
        s_records.push_back(std::string(context.category ? context.category : "") + ": " +
                            message.toStdString());
    }

    QtMessageHandler m_previous = nullptr;
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_records;
};

TEST(PolishingLogTest, NeitherInstructionsNorUtteranceReachTheLog) {
    // Both secrets contain the marker ひみつ, so one search finds either; the differing digits tell
    // in a failure which one leaked.
    const std::string secretInstructions = "指示ひみつ7781";
    const std::string secretUtterance = "発話ひみつ5520";
    // The server echoes the utterance in its answer, and in its error, as a careless engine might.
    LocalHttpServer server([&](const HttpServerRequest& request) {
        const std::string utterance = userContent(request);
        // The word error in the utterance steers the server to a 500 reply, so the log is watched
        // on the failing path as well.
        if (utterance.find("error") != std::string::npos) {
            return HttpServerReply::json({{"error", "cannot process " + utterance}}, 500);
        }
        return HttpServerReply::json(ollamaChatAnswer(utterance));
    });
    PolishingService service(platform::makeLanguageModel({Backend::ollama, server.address(), "m", "", "", ""},
                                                         httpClient(), kSettingsFile),
                             baseInstructionsFor);
    std::vector<std::string> records;
    {
        LogCapture capture;
        ASSERT_TRUE(runTask(service.prepare(secretInstructions, 1)));
        // The three calls meet an echoed answer, a server error and a short limit of 0.25; their
        // outcomes are ignored because just the log is judged.
        polishNow(service, secretUtterance, 5, 1, secretInstructions);
        polishNow(service, secretUtterance + " error", 5, 2, secretInstructions);
        polishNow(service, secretUtterance, 0.25, 3, secretInstructions); // server warm-up may still run
        records = LogCapture::records();
    }
    ASSERT_FALSE(records.empty()) << "the capture saw nothing, so the test would prove nothing (does "
                                     "QT_LOGGING_RULES switch the categories off?)";
    for (const std::string& record : records) {
        EXPECT_EQ(record.find("ひみつ"), std::string::npos) << record;
    }
}

} // namespace
} // namespace quillet::test
