// The server recognizers against a small HTTP server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "SpeechFakes.h"
#include "platform/linux/speech/SpeechAnalyzerServer.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using quillet::SpeechAssetManager;
using quillet::SpeechCancelled;
using quillet::SpeechFailure;
using quillet::SpeechService;
using quillet::SpeechServiceError;
using quillet::SpeechStep;
using quillet::SpeechTranscript;
using quillet::platform::AudioFormat;
using quillet::platform::SpeechPlatformLinux;
using quillet::platform::SpeechRecognizerChoice;
using namespace quillet::test;

namespace {

// Answers every request with the reply its handler gives for the path; a handler giving nothing
// leaves the connection hanging. Runs on the main thread's event loop.
class TestHttpServer {
public:
    struct Reply {
        int status = 200;
        QByteArray body;
    };
    using Handler = std::function<std::optional<Reply>(const QByteArray& path, const QByteArray& body)>;

    explicit TestHttpServer(Handler handler)
        : m_handler(std::move(handler)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
                    if (headerEnd < 0)
                        return;
                    const QByteArray head = buffer->left(headerEnd);
                    qsizetype length = 0;
                    for (const QByteArray& line : head.split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    if (buffer->size() < headerEnd + 4 + length)
                        return;
                    const QByteArray path = head.split(' ').value(1);
                    const QByteArray body = buffer->mid(headerEnd + 4, length);
                    buffer->clear();
                    requests.push_back({path, body});
                    if (auto reply = m_handler(path, body)) {
                        socket->write("HTTP/1.1 " + QByteArray::number(reply->status) +
                                      " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                      QByteArray::number(reply->body.size()) + "\r\n\r\n" + reply->body);
                        socket->flush();
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server.serverPort()); }

    std::vector<std::pair<QByteArray, QByteArray>> requests;

private:
    Handler m_handler;
    QTcpServer m_server;
};

// A recording over a hand-driven engine into the chosen server backend.
struct ServerRig {
    std::shared_ptr<FakeAudioEngine::State> engine = std::make_shared<FakeAudioEngine::State>();
    TestAudioSystem audio{engine};
    SpeechPlatformLinux platform;
    SpeechAssetManager assets{platform};
    std::shared_ptr<SpeechService> service;
    std::vector<std::string> partials;

    explicit ServerRig(SpeechRecognizerChoice choice)
        : platform([choice](const std::string&) { return choice; }) {
        engine->format = AudioFormat{16000, 1};
        service = std::make_shared<SpeechService>(audio, platform, assets);
        service->onPartialText = [this](const std::string& text) { partials.push_back(text); };
    }
    ~ServerRig() { runTask(service->cancel(), 5s); }

    // Starts, prepares for Japanese with two phrases and feeds `seconds` of a tone.
    void speak(double seconds) {
        ASSERT_EQ(service->startCapture(), SpeechStep{});
        std::vector<std::string> phrases{"Quillet", "ワードルーム"};
        ASSERT_EQ(runTask(service->prepareAnalyzer("ja_JP", phrases), 5s), SpeechStep{});
        const int buffers = int(seconds * 10);
        for (int i = 0; i < buffers; ++i) {
            deliver(*engine, constantBuffer(AudioFormat{16000, 1}, 1600, 0.1f));
            spinFor(100ms);
        }
    }
};

// What finish ended with: the text, the description of the failure, or a cancel.
struct Finished {
    std::optional<std::string> text;
    std::optional<std::string> error;
    bool cancelled = false;
};

QCoro::Task<> finishInto(std::shared_ptr<SpeechService> service, std::shared_ptr<Finished> out) {
    SpeechTranscript transcript = co_await service->finish();
    if (const auto* text = std::get_if<std::string>(&transcript))
        out->text = *text;
    else if (const auto* failure = std::get_if<SpeechFailure>(&transcript))
        out->error = failure->description;
    else
        out->cancelled = true;
}

Finished finish(ServerRig& rig) {
    auto out = std::make_shared<Finished>();
    EXPECT_TRUE(runTask(finishInto(rig.service, out), 10s));
    return *out;
}

bool hasField(const QByteArray& body, const char* name, const QByteArray& value) {
    const QByteArray header = QByteArray("name=\"") + name + "\"";
    const qsizetype at = body.indexOf(header);
    if (at < 0)
        return false;
    const qsizetype start = body.indexOf("\r\n\r\n", at) + 4;
    return body.mid(start, value.size()) == value;
}

} // namespace

TEST(ServerRecognizer, WhisperServerGivesLiveAndFinalText) {
    int decodes = 0;
    TestHttpServer server(
        [&](const QByteArray& path, const QByteArray&) -> std::optional<TestHttpServer::Reply> {
            if (path == "/health")
                return TestHttpServer::Reply{200, R"({"status":"ok"})"};
            ++decodes;
            return TestHttpServer::Reply{200, QByteArray(R"({"text":" こんにちは)") +
                                                  QByteArray::number(decodes) + "\\n\"}"};
        });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.url(), {}});
    rig.speak(1.5);
    const Finished finished = finish(rig);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");
    ASSERT_GE(decodes, 2) << "a partial decode while speaking, then the final one";
    EXPECT_EQ(*finished.text, "こんにちは" + std::to_string(decodes));
    ASSERT_FALSE(rig.partials.empty());
    EXPECT_EQ(rig.partials.front(), "こんにちは1");
    EXPECT_EQ(rig.partials.back(), *finished.text);

    const QByteArray& request = server.requests.back().second;
    EXPECT_EQ(server.requests.back().first, "/inference");
    EXPECT_TRUE(hasField(request, "language", "ja"));
    EXPECT_TRUE(hasField(request, "prompt", "Quillet, ワードルーム"));
    EXPECT_TRUE(hasField(request, "temperature", "0"));
    EXPECT_TRUE(hasField(request, "response_format", "json"));
    EXPECT_TRUE(hasField(request, "file", "RIFF"));
}

TEST(ServerRecognizer, OpenAiStyleServerNamesTheModel) {
    TestHttpServer server(
        [&](const QByteArray& path, const QByteArray&) -> std::optional<TestHttpServer::Reply> {
            if (path == "/v1/models")
                return TestHttpServer::Reply{200, R"({"data":[{"id":"whisper-large"}]})"};
            return TestHttpServer::Reply{200, R"({"text":"了解しました"})"};
        });
    ServerRig rig({SpeechRecognizerChoice::Backend::openAiServer, server.url(), "whisper-large"});
    rig.speak(0.3);
    const Finished finished = finish(rig);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");
    EXPECT_EQ(*finished.text, "了解しました");
    EXPECT_EQ(server.requests.back().first, "/v1/audio/transcriptions");
    EXPECT_TRUE(hasField(server.requests.back().second, "model", "whisper-large"));
    EXPECT_TRUE(hasField(server.requests.back().second, "language", "ja"));
}

TEST(ServerRecognizer, BadAnswersFailTheRecording) {
    struct Case {
        const char* name;
        TestHttpServer::Reply reply;
        std::string mentions;
    } cases[] = {
        {"not JSON", {200, "<html>oops</html>"}, "読み取れません"},
        {"JSON without text", {200, R"({"error":"no model"})"}, "読み取れません"},
        {"server error", {500, R"({"error":"boom"})"}, "HTTP 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(
            [&](const QByteArray& path, const QByteArray&) -> std::optional<TestHttpServer::Reply> {
                if (path == "/health")
                    return TestHttpServer::Reply{200, "{}"};
                return c.reply;
            });
        ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.url(), {}});
        rig.speak(0.3);
        const Finished finished = finish(rig);
        ASSERT_TRUE(finished.error);
        EXPECT_NE(finished.error->find(c.mentions), std::string::npos) << *finished.error;
    }
}

TEST(ServerRecognizer, CancelAbortsAHangingRequest) {
    TestHttpServer server(
        [&](const QByteArray& path, const QByteArray&) -> std::optional<TestHttpServer::Reply> {
            if (path == "/health")
                return TestHttpServer::Reply{200, "{}"};
            return std::nullopt; // never answers
        });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.url(), {}});
    rig.speak(0.3);
    auto out = std::make_shared<Finished>();
    bool finished = false;
    [](std::shared_ptr<SpeechService> service, std::shared_ptr<Finished> out, bool& done) -> QCoro::Task<> {
        co_await finishInto(std::move(service), std::move(out));
        done = true;
    }(rig.service, out, finished);
    spinFor(300ms);
    EXPECT_FALSE(finished) << "the final request hangs";
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(runTask(rig.service->cancel(), 3s));
    EXPECT_LT(clock.elapsed(), 1000);
    spinFor(100ms);
    EXPECT_TRUE(finished) << "the aborted request ends the recording";
    EXPECT_TRUE(out->cancelled) << "a cancel while finishing is the recording's outcome";
    EXPECT_TRUE(rig.partials.empty());
}

TEST(ServerRecognizer, AServerWithoutModelIsNotReady) {
    TestHttpServer server([&](const QByteArray&, const QByteArray&) -> std::optional<TestHttpServer::Reply> {
        return TestHttpServer::Reply{200, R"({"data":[]})"};
    });
    ServerRig rig({SpeechRecognizerChoice::Backend::openAiServer, server.url(), {}});
    ASSERT_EQ(rig.service->startCapture(), SpeechStep{});
    auto step = runTask(rig.service->prepareAnalyzer("ja_JP", {}), 5s);
    ASSERT_TRUE(step);
    const auto* failure = std::get_if<SpeechFailure>(&*step);
    ASSERT_TRUE(failure);
    const std::string modelInstallationFailed = SpeechServiceError::modelInstallationFailed("").description();
    EXPECT_EQ(failure->description.rfind(modelInstallationFailed, 0), 0u) << failure->description;
}
