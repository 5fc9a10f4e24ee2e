// The server recognizers against a scripted HTTP server on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "SpeechFakes.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/speech/SpeechAnalyzerServer.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using quillet::SpeechAssetManager;
using quillet::SpeechCancelled;
using quillet::SpeechFailure;
using quillet::SpeechService;
using quillet::SpeechServiceError;
using quillet::SpeechStep;
using quillet::SpeechTranscript;
using quillet::platform::AnalyzerInputStream;
using quillet::platform::AudioFormat;
using quillet::platform::AudioPcmBuffer;
using quillet::platform::LocalHttpClient;
using quillet::platform::SpeechAnalyzerServer;
using quillet::platform::SpeechPlatformError;
using quillet::platform::SpeechPlatformLinux;
using quillet::platform::SpeechRecognizerChoice;
using quillet::platform::TranscriptionResult;
using namespace quillet::test;

namespace {

// A recording over a hand-driven engine into the chosen server backend.
struct ServerRig {
    // Member order matters here: audio is built from engine and assets from platform, so each must
    // be declared after what it uses. The service is made in the constructor body, once the
    // engine's format is set.
    std::shared_ptr<FakeAudioEngine::State> engine = std::make_shared<FakeAudioEngine::State>();
    TestAudioSystem audio{engine};
    SpeechPlatformLinux platform;
    SpeechAssetManager assets{platform};
    std::shared_ptr<SpeechService> service;
    std::vector<std::string> partials;

    explicit ServerRig(SpeechRecognizerChoice choice)
        : platform(std::make_shared<LocalHttpClient>(), [choice](const std::string&) { return choice; }) {
        // Matches the buffers that speak delivers. The fake engine's own default is 48 kHz stereo,
        // which would not describe them.
        engine->format = AudioFormat{16000, 1};
        service = std::make_shared<SpeechService>(audio, platform, assets);
        service->onPartialText = [this](const std::string& text) { partials.push_back(text); };
    }
    // Runs before any member is destroyed, so a recording left open by a failed assertion is
    // cancelled while partials, which the callback writes to, still exists.
    ~ServerRig() { runTask(service->cancel(), 5s); }

    // Starts, prepares for Japanese with two phrases and feeds `seconds` of a tone.
    void speak(double seconds) {
        // A fatal assertion in this helper returns from speak only, not from the calling test. The
        // caller then goes on to finish and fails there as well.
        ASSERT_EQ(service->startCapture(), SpeechStep{});
        std::vector<std::string> phrases{"Quillet", "ワードルーム"};
        ASSERT_EQ(runTask(service->prepareAnalyzer("ja_JP", phrases), 5s), SpeechStep{});
        // One buffer is 1600 frames at 16 kHz, a tenth of a second, so speak(1.5) delivers 15
        // buffers and speak(0.3) delivers 3.
        const int buffers = int(seconds * 10);
        for (int i = 0; i < buffers; ++i) {
            deliver(*engine, constantBuffer(AudioFormat{16000, 1}, 1600, 0.1f));
            // Pacing the buffers at about the speed of real speech gives live decodes time to run
            // between them. Delivering them all at once would leave only the final decode to
            // observe.
            spinFor(100ms);
        }
    }
};

// What finish ended with: the text, the description of the failure, or a cancel.
struct Finished {
    // After a finish that ended, exactly one of the three is set. If it did not end in time, both
    // optionals stay empty and cancelled stays false.
    std::optional<std::string> text;
    std::optional<std::string> error;
    bool cancelled = false;
};

// Takes both pointers by value so that the coroutine frame owns them: if the caller stops waiting,
// a late resume still has a live service and a live place to write to.
QCoro::Task<> finishInto(std::shared_ptr<SpeechService> service, std::shared_ptr<Finished> out) {
    SpeechTranscript transcript = co_await service->finish();
    if (const auto* text = std::get_if<std::string>(&transcript))
        out->text = *text;
    else if (const auto* failure = std::get_if<SpeechFailure>(&transcript))
        out->error = failure->description;
    else
        out->cancelled = true;
}

// A timeout is recorded with EXPECT because a function that returns a value cannot use ASSERT.
// Callers still get a Finished, so they check text or error before reading it.
Finished finish(ServerRig& rig) {
    auto out = std::make_shared<Finished>();
    EXPECT_TRUE(runTask(finishInto(rig.service, out), 10s));
    return *out;
}

// The length in tenths of a second of the 16 kHz WAV file uploaded in a multipart body.
int uploadedTenths(const std::string& body) {
    // The search for the data chunk starts at the WAV header because the multipart headers before
    // it also contain "data", in "form-data". If there is no WAV header, both searches find
    // nothing and the result is -1.
    const std::size_t data = body.find("data", body.find("WAVEfmt "));
    if (data == std::string::npos)
        return -1;
    // The chunk size follows the four-letter chunk name as a 32-bit little-endian number. The cast
    // to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
    // bytes.
    uint32_t bytes = 0;
    for (int i = 0; i < 4; ++i)
        bytes |= uint32_t(static_cast<unsigned char>(body[data + 4 + i])) << (8 * i);
    // Two bytes per mono sample and 1600 samples per tenth: 1.5 s is 48000 bytes, 24000 samples,
    // 15 tenths. A started tenth is rounded down.
    return int(bytes / 2 / 1600);
}

// Compares only the beginning of the field's value, which is what lets the test check an uploaded
// file by its leading "RIFF".
bool hasField(const std::string& body, const char* name, const std::string& value) {
    const std::string header = std::string("name=\"") + name + "\"";
    const std::size_t at = body.find(header);
    if (at == std::string::npos)
        return false;
    // The value starts after the blank line that ends the part's headers, so further headers
    // between the name and the value do not matter.
    const std::size_t start = body.find("\r\n\r\n", at) + 4;
    return body.compare(start, value.size(), value) == 0;
}

} // namespace

TEST(ServerRecognizer, WhisperServerGivesLiveAndFinalText) {
    std::atomic<int> decodes = 0;
    LocalHttpServer server([&](const HttpServerRequest& request) {
        if (request.path == "/health")
            return HttpServerReply::raw(R"({"status":"ok"})");
        const int decode = ++decodes;
        return HttpServerReply::raw(R"({"text":" こんにちは)" + std::to_string(decode) + "\\n\"}");
    });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.address(), {}, {}, {}, {}});
    rig.speak(1.5);
    const Finished finished = finish(rig);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");
    ASSERT_GE(decodes, 2) << "a partial decode while speaking, then the final one";
    EXPECT_EQ(*finished.text, "こんにちは" + std::to_string(decodes));
    ASSERT_FALSE(rig.partials.empty());
    EXPECT_EQ(rig.partials.front(), "こんにちは1");
    EXPECT_EQ(rig.partials.back(), *finished.text);

    const HttpServerRequest request = server.requests().back();
    EXPECT_EQ(request.path, "/inference");
    EXPECT_NE(request.header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
    EXPECT_TRUE(hasField(request.body, "language", "ja"));
    EXPECT_TRUE(hasField(request.body, "prompt", "Quillet, ワードルーム"));
    EXPECT_TRUE(hasField(request.body, "temperature", "0"));
    EXPECT_TRUE(hasField(request.body, "response_format", "json"));
    EXPECT_TRUE(hasField(request.body, "file", "RIFF"));
}

TEST(ServerRecognizer, OpenAiStyleServerNamesTheModel) {
    LocalHttpServer server([&](const HttpServerRequest& request) {
        if (request.path == "/v1/models")
            return HttpServerReply::raw(R"({"data":[{"id":"whisper-large"}]})");
        return HttpServerReply::raw(R"({"text":"了解しました"})");
    });
    ServerRig rig(
        {SpeechRecognizerChoice::Backend::openAiServer, server.address(), "whisper-large", {}, {}, {}});
    rig.speak(0.3);
    const Finished finished = finish(rig);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");
    EXPECT_EQ(*finished.text, "了解しました");
    const HttpServerRequest request = server.requests().back();
    EXPECT_EQ(request.path, "/v1/audio/transcriptions");
    EXPECT_TRUE(hasField(request.body, "model", "whisper-large"));
    EXPECT_TRUE(hasField(request.body, "language", "ja"));
}

TEST(ServerRecognizer, BadAnswersFailTheRecording) {
    // Where a redirect would send the recording; it must never get anything.
    LocalHttpServer elsewhere(
        [](const HttpServerRequest&) { return HttpServerReply::raw(R"({"text":"x"})"); });
    struct Case {
        const char* name;
        HttpServerReply reply;
        std::string mentions;
    } cases[] = {
        {"not JSON", HttpServerReply::raw("<html>oops</html>"), "読み取れません"},
        {"JSON without text", HttpServerReply::raw(R"({"error":"no model"})"), "読み取れません"},
        {"server error", HttpServerReply::raw(R"({"error":"boom"})", 500), "HTTP 500"},
        {"endless answer", HttpServerReply::endlessChunked(), "大きすぎる"},
        {"announced too large", HttpServerReply::raw(std::string(5 * 1024 * 1024, ' ')), "大きすぎる"},
        {"redirect", HttpServerReply::redirect(307, elsewhere.address() + "/inference"), "転送"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const HttpServerRequest& request) {
            if (request.path == "/health")
                return HttpServerReply::raw("{}");
            return c.reply;
        });
        ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.address(), {}, {}, {}, {}});
        rig.speak(0.3);
        const Finished finished = finish(rig);
        ASSERT_TRUE(finished.error);
        EXPECT_NE(finished.error->find(c.mentions), std::string::npos) << *finished.error;
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "the recording followed a redirect";
}

TEST(ServerRecognizer, ControlCharactersNeverReachTheTranscript) {
    struct Case {
        const char* name;
        const char* answer; // the JSON text value
        std::string expected;
    } cases[] = {
        {"NUL", R"(こん\u0000にちは)", "こんにちは"},
        {"escape sequence and bell", R"(\u001b[2Jはい\u0007)", "[2Jはい"},
        {"carriage return, DEL and C1", "一行目\\r\\n二行目\\u007f\\u0085", "一行目\n二行目"},
        {"tab and line feed stay", "列1\\t列2\\n次", "列1\t列2\n次"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const HttpServerRequest& request) {
            if (request.path == "/health")
                return HttpServerReply::raw("{}");
            return HttpServerReply::raw(std::string(R"({"text":")") + c.answer + "\"}");
        });
        ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.address(), {}, {}, {}, {}});
        rig.speak(1.2);
        const Finished finished = finish(rig);
        ASSERT_TRUE(finished.text) << finished.error.value_or("");
        EXPECT_EQ(*finished.text, c.expected);
        for (const std::string& partial : rig.partials)
            EXPECT_EQ(partial, c.expected);
    }
}

// Live decodes re-upload the recording so far: one at a time, at least a second apart (the default
// pace) and never beside the final one. Each live answer takes 400 ms, so two live requests that
// did not overlap and kept the pace arrive at least 1.4 s apart.
TEST(ServerRecognizer, LiveRequestsArePacedOneAtATimeAndGiveWayToTheFinalOne) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    LocalHttpServer server([&](const HttpServerRequest& request) {
        if (request.path == "/health")
            return HttpServerReply::raw(R"({"status":"ok"})");
        std::lock_guard guard(mutex);
        arrivals.push_back(Clock::now());
        return HttpServerReply::raw(R"({"text":"words"})").after(400ms);
    });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.address(), {}});
    rig.speak(3.4);
    const Finished finished = finish(rig);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");

    std::vector<HttpServerRequest> decodes;
    for (const HttpServerRequest& request : server.requests())
        if (request.path == "/inference")
            decodes.push_back(request);
    std::lock_guard guard(mutex);
    ASSERT_EQ(arrivals.size(), decodes.size());
    ASSERT_GE(decodes.size(), 2u) << "a live decode while speaking, then the final one";
    // 3.4 s of speech leave room for two live requests at this pace (1.0 s, 2.4 s) and a third at
    // most, had the first come early: never one per buffer, and never the five of an unpaced run.
    EXPECT_LE(decodes.size(), 4u);
    EXPECT_EQ(uploadedTenths(decodes.back().body), 34) << "the final decode covers everything";
    for (std::size_t i = 0; i + 2 < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i + 1] - arrivals[i], 1400ms) << "live request " << i + 1 << " came too soon";
}

// A live request still unanswered when the user stops is abandoned: the final request goes out at
// once, alone, and no live request follows it.
TEST(ServerRecognizer, TheFinalRequestDoesNotWaitForAnUnansweredLiveOne) {
    std::atomic<int> decodes = 0;
    LocalHttpServer server([&](const HttpServerRequest& request) {
        if (request.path == "/health")
            return HttpServerReply::raw(R"({"status":"ok"})");
        if (++decodes == 1)
            return HttpServerReply::hang();
        return HttpServerReply::raw(R"({"text":"final words"})");
    });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.address(), {}});
    rig.speak(2.5); // the live request sent after a second is never answered
    EXPECT_EQ(decodes, 1) << "no second live request while the first is unanswered";
    const Finished finished = finish(rig);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");
    EXPECT_EQ(*finished.text, "final words");
    EXPECT_EQ(decodes, 2);
    EXPECT_TRUE(server.waitUntil([&] { return server.abandonedByClient() == 1; }, 5s))
        << "the unanswered live request was abandoned";
}

TEST(ServerRecognizer, CancelAbortsAHangingRequest) {
    LocalHttpServer server([&](const HttpServerRequest& request) {
        if (request.path == "/health")
            return HttpServerReply::raw("{}");
        return HttpServerReply::hang();
    });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server.address(), {}, {}, {}, {}});
    rig.speak(0.3);
    auto out = std::make_shared<Finished>();
    bool finished = false;
    [](std::shared_ptr<SpeechService> service, std::shared_ptr<Finished> out, bool& done) -> QCoro::Task<> {
        co_await finishInto(std::move(service), std::move(out));
        done = true;
    }(rig.service, out, finished);
    ASSERT_TRUE(server.waitUntil([&] { return server.requests().size() == 2; }, 5s)) << "the final request";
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
    EXPECT_TRUE(server.waitUntil([&] { return server.abandonedByClient() == 1; }, 5s))
        << "the server saw the connection closed";
}

// A server that answered once is asked again while the next recording's recognizer is prepared, so
// that one that hangs or stopped is reported before anything is said rather than at the final decode;
// the check is bounded well below the first check's and uploads nothing.
TEST(ServerRecognizer, AServerThatStoppedIsReportedBeforeTheNextRecordingStarts) {
    std::atomic<bool> healthHangs = false;
    auto server = std::make_unique<LocalHttpServer>([&](const HttpServerRequest& request) {
        if (request.path == "/health")
            return healthHangs ? HttpServerReply::hang() : HttpServerReply::raw("{}");
        return HttpServerReply::raw(R"({"text":"はい"})");
    });
    ServerRig rig({SpeechRecognizerChoice::Backend::whisperServer, server->address(), {}, {}, {}, {}});
    rig.speak(0.3);
    ASSERT_EQ(finish(rig).text, std::optional<std::string>("はい"));

    // The failure a new recording's preparation ends with ("" for success), and how long it took.
    const auto prepareNext = [&rig](std::chrono::milliseconds& took) {
        auto service = std::make_shared<SpeechService>(rig.audio, rig.platform, rig.assets);
        EXPECT_EQ(service->startCapture(), SpeechStep{});
        const auto start = std::chrono::steady_clock::now();
        const std::optional<SpeechStep> step = runTask(service->prepareAnalyzer("ja_JP", {}), 10s);
        took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(runTask(service->cancel(), 5s));
        if (!step) {
            ADD_FAILURE() << "the preparation did not end";
            return std::string("(did not end)");
        }
        const auto* failure = std::get_if<SpeechFailure>(&*step);
        return failure ? failure->description : std::string();
    };
    const auto uploads = [&server] {
        const auto requests = server->requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const HttpServerRequest& r) { return r.path != "/health"; });
    };
    const auto uploadsBefore = uploads();
    std::chrono::milliseconds took{};

    healthHangs = true;
    std::string failure = prepareNext(took);
    EXPECT_NE(failure.find("時間内に応答がありません"), std::string::npos) << failure;
    EXPECT_LT(took, 2500ms) << "the check before a recording is bounded by about a second";

    healthHangs = false;
    EXPECT_EQ(prepareNext(took), "") << "the server answers again";
    EXPECT_EQ(uploads(), uploadsBefore) << "checking the server uploads no audio";

    const std::string address = server->address();
    server.reset();
    failure = prepareNext(took);
    EXPECT_NE(failure.find("接続できません"), std::string::npos) << failure;
    EXPECT_NE(failure.find(address), std::string::npos) << failure;
}

TEST(ServerRecognizer, AServerWithoutModelIsNotReady) {
    LocalHttpServer server([&](const HttpServerRequest&) { return HttpServerReply::raw(R"({"data":[]})"); });
    ServerRig rig({SpeechRecognizerChoice::Backend::openAiServer, server.address(), {}, {}, {}, {}});
    ASSERT_EQ(rig.service->startCapture(), SpeechStep{});
    auto step = runTask(rig.service->prepareAnalyzer("ja_JP", {}), 5s);
    ASSERT_TRUE(step);
    const auto* failure = std::get_if<SpeechFailure>(&*step);
    ASSERT_TRUE(failure);
    const std::string modelInstallationFailed = SpeechServiceError::modelInstallationFailed("").description();
    EXPECT_EQ(failure->description.rfind(modelInstallationFailed, 0), 0u) << failure->description;
}

// The same rule as for the language model: this machine, or exactly the one host the user allowed.
TEST(ServerRecognizer, AServerOutsideIsUsedOnlyWhenExplicitlyAllowed) {
    LocalHttpServer server([](const HttpServerRequest& request) {
        if (request.path == "/health")
            return HttpServerReply::raw("{}");
        return HttpServerReply::raw(R"({"text":"届いた"})");
    });
    // 0.0.0.0 is not a loopback address, yet a connection to it reaches this machine: it stands in for
    // a host elsewhere without anything leaving the machine.
    const std::string outside = "http://0.0.0.0:" + std::to_string(server.port());
    struct Case {
        const char* name;
        std::string url;
        std::string allowedHost;
    } refused[] = {
        {"a host that was not allowed", outside, ""},
        {"another host than the allowed one", outside, "192.0.2.8"},
        {"a remote address", "http://192.0.2.7:8080", ""},
        {"credentials in the URL", "http://user@0.0.0.0:" + std::to_string(server.port()), "0.0.0.0"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const SpeechRecognizerChoice choice{
            SpeechRecognizerChoice::Backend::whisperServer, c.url, {}, c.allowedHost, {}, {}};
        SpeechPlatformLinux platform(std::make_shared<LocalHttpClient>(),
                                     [choice](const std::string&) { return choice; });
        try {
            platform.checkAssets("ja_JP");
            ADD_FAILURE() << "checkAssets accepted " << c.url;
        } catch (const SpeechPlatformError& error) {
            EXPECT_NE(error.description().find(c.url), std::string::npos) << error.description();
            EXPECT_NE(error.description().find("allowedHost"), std::string::npos) << error.description();
        }
        EXPECT_THROW(platform.makeAnalyzer("ja_JP"), SpeechPlatformError);
    }
    EXPECT_TRUE(server.requests().empty()) << "a request went to a host that was not allowed";

    ServerRig allowed({SpeechRecognizerChoice::Backend::whisperServer, outside, {}, "0.0.0.0", {}, {}});
    allowed.speak(0.3);
    const Finished finished = finish(allowed);
    ASSERT_TRUE(finished.text) << finished.error.value_or("");
    EXPECT_EQ(*finished.text, "届いた");
}

// Live decodes cover a bounded window of the latest audio, closed at a quiet moment; the volatile text
// still shows everything said, and the final decode covers the whole recording.
TEST(ServerRecognizer, LiveDecodesCoverABoundedWindow) {
    // Answers with the length of the uploaded audio in tenths of a second, "[25]".
    LocalHttpServer server([](const HttpServerRequest& request) {
        return HttpServerReply::json({{"text", "[" + std::to_string(uploadedTenths(request.body)) + "]"}});
    });
    SpeechAnalyzerServer::Options options;
    options.serverUrl = server.address();
    options.language = "ja";
    options.partialInterval = 100ms;
    options.partialWindow = 2s;
    auto http = std::make_shared<LocalHttpClient>();
    // The analyzer is driven directly, without a service, because the interval and the window are
    // set through its options.
    SpeechAnalyzerServer analyzer(options, http);
    auto input = std::make_shared<AnalyzerInputStream>();
    // start works through the input on its own thread, which lets the test feed audio and wait for
    // the resulting requests meanwhile.
    std::thread analysis([&] { analyzer.start(input); });
    // A failed assertion returns early: stop the analysis before its thread object goes.
    auto stopAnalysis = [&] {
        // Destroying a std::thread that is still joinable terminates the process. The cancel comes
        // first because join would otherwise wait for input that never ends.
        analyzer.cancelAndFinishNow();
        analysis.join();
    };
    struct Guard {
        std::function<void()> onExit;
        ~Guard() {
            if (onExit)
                onExit();
        }
    } guard{stopAnalysis};

    // 6 s of sound with a quiet tenth of a second in each second, a second at a time: each second is
    // followed by a live decode before the next one comes (partials are paced by the clock).
    for (std::size_t second = 0; second < 6; ++second) {
        // Sleeps 150 ms against an interval of 100 ms, so a live decode is due again when the next
        // second of audio arrives.
        std::this_thread::sleep_for(options.partialInterval + 50ms);
        for (int tenth = 0; tenth < 10; ++tenth) {
            auto buffer = std::make_shared<AudioPcmBuffer>(AudioFormat{16000, 1}, 1600);
            buffer->setFrameLength(1600);
            // The sixth tenth of each second is silent and gives the analyzer a quiet place to
            // close a window.
            std::fill_n(buffer->floatChannelData(0), 1600, tenth == 5 ? 0.0f : 0.3f);
            input->yield(buffer);
        }
        // Waits for one more request per second of audio: at least one after the first, at least
        // six after the last. Without it the audio could run ahead of the decodes and too few
        // windows would be seen.
        ASSERT_TRUE(server.waitUntil([&] { return server.requests().size() > second; }, 20s));
    }
    // The end of the input must come first, since finalizing waits for the analysis to reach it.
    input->finish();
    analyzer.finalizeAndFinishThroughEndOfInput();
    // Disarmed before the normal join, because joining the same thread a second time from the
    // guard would throw inside a destructor.
    guard.onExit = nullptr;
    analysis.join();

    std::vector<TranscriptionResult> results;
    while (auto result = analyzer.results()->next())
        results.push_back(*result);
    ASSERT_FALSE(results.empty());
    // Six seconds are 60 tenths. The final text is a single bracket, so it comes from one decode
    // of the whole recording and not from joined windows.
    EXPECT_EQ(results.back().text, "[60]");
    EXPECT_TRUE(results.back().isFinal);

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(uploadedTenths(requests.back().body), 60) << "the final decode covers everything";
    // Leaves out the last request, which is the final decode. The limit of 20 tenths is the window
    // of 2 s set above.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i)
        EXPECT_LE(uploadedTenths(requests[i].body), 20) << "live request " << i;
    // A volatile text after a window was closed starts with that window's text: "[15][3]".
    bool joined = false;
    // One decode contributes one bracket, so two in a volatile text mean that a closed window's
    // text was put in front of the current one. The final result is left out of the search.
    for (const TranscriptionResult& result : results)
        joined = joined || (!result.isFinal && std::count(result.text.begin(), result.text.end(), '[') >= 2);
    EXPECT_TRUE(joined) << "no volatile text carried a closed window";
}
