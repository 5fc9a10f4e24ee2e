// The HTTP client against a scripted server on 127.0.0.1: what it refuses to do (proxies, redirects,
// addresses off the machine, unbounded answers) and how a request ends (answer, time limit, stop
// token, the client's end).

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "platform/linux/http/LocalHttpClient.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

namespace quillet::test {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::LocalHttpClient;
using Failure = HttpResponse::Failure;
using namespace std::chrono_literals;

// Leaves the allowed host, time limit and answer limit at their defaults; tests that need other
// values set them on the returned request. The content type stays JSON even where a test passes
// plain text as the body.
HttpRequest post(const std::string& url, std::string body = "{}") {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = QUrl(QString::fromStdString(url));
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(body);
    return request;
}

// Runs the coroutine to its end on the calling thread, for at most 20 s. If it does not end, the
// expectation fails and a placeholder with Failure::other is returned, so the caller's checks fail
// normally instead of reading an empty optional. The default token has no stop state and can never
// cancel.
HttpResponse exchangeNow(LocalHttpClient& client, HttpRequest request, std::stop_token stop = {}) {
    std::optional<HttpResponse> response = runTask(client.exchange(std::move(request), std::move(stop)), 20s);
    EXPECT_TRUE(response.has_value()) << "the exchange did not end";
    return response.value_or(HttpResponse{Failure::other, 0, {}, "<hung>"});
}

TEST(LocalHttpClient, PostsAndReturnsTheAnswer) {
    LocalHttpServer server([](const HttpServerRequest& request) {
        // Answers 201 rather than 200, so the test also shows that the client hands on the
        // server's own status.
        return HttpServerReply::json({{"echo", request.json["say"]}}, 201);
    });
    LocalHttpClient client;

    const HttpResponse response =
        exchangeNow(client, post(server.address() + "/api?x=1", R"({"say":"こんにちは"})"));

    EXPECT_TRUE(response.succeeded()) << platform::describeHttpFailure(response, "server", server.address());
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body.toStdString(), R"({"echo":"こんにちは"})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The query string has to arrive along with the path, and the non-ASCII text must survive the
    // trip in both directions.
    EXPECT_EQ(requests[0].path, "/api?x=1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(LocalHttpClient, ProxyVariablesOfTheEnvironmentHaveNoEffect) {
    // A proxy that would answer for any host; the client must go to the server itself.
    LocalHttpServer proxy([](const HttpServerRequest&) { return HttpServerReply::raw("from the proxy"); });
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::raw("from the server"); });
    // The variables are set before the client is constructed, so they are in place whether they
    // are read then or at the first request. Both spellings are covered, and the no_proxy pair is
    // cleared because an entry there could exempt the host and make the test pass without proving
    // anything.
    ScopedEnvironment httpProxy("http_proxy", proxy.address());
    ScopedEnvironment httpProxyUpper("HTTP_PROXY", proxy.address());
    ScopedEnvironment allProxy("all_proxy", proxy.address());
    ScopedEnvironment noProxy("no_proxy", std::nullopt);
    ScopedEnvironment noProxyUpper("NO_PROXY", std::nullopt);
    LocalHttpClient client;
    // Qt never proxies loopback addresses; 0.0.0.0 reaches this machine as a host elsewhere would.
    HttpRequest request = post("http://0.0.0.0:" + std::to_string(server.port()) + "/inference");
    request.allowedHost = "0.0.0.0";

    const HttpResponse response = exchangeNow(client, request);

    EXPECT_EQ(response.body.toStdString(), "from the server");
    EXPECT_TRUE(proxy.requests().empty()) << "the request went through the proxy";
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LocalHttpClient, RedirectsAreNeverFollowed) {
    LocalHttpServer elsewhere([](const HttpServerRequest&) { return HttpServerReply::raw("{}"); });
    LocalHttpClient client;
    // Covers the codes that may turn a POST into a GET (301, 302, 303) as well as those that must
    // keep the method and body (307, 308).
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        LocalHttpServer server([&](const HttpServerRequest&) {
            return HttpServerReply::redirect(status, elsewhere.address() + "/x");
        });

        const HttpResponse response = exchangeNow(client, post(server.address() + "/inference"));

        // A redirect is a failure of its own kind: the status is kept for the message, while the
        // body is left empty.
        EXPECT_EQ(response.failure, Failure::redirected);
        EXPECT_EQ(response.status, status);
        EXPECT_TRUE(response.body.isEmpty());
        const std::string description =
            platform::describeHttpFailure(response, "whisper-server", server.address());
        EXPECT_NE(description.find("転送"), std::string::npos) << description;
        EXPECT_NE(description.find("HTTP " + std::to_string(status)), std::string::npos) << description;
    }
    // One check after the loop covers all five codes, because every redirect pointed at this same
    // server.
    EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect was followed";
}

TEST(LocalHttpClient, AddressesOffThisMachineAreRefusedBeforeAnyConnection) {
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::raw("{}"); });
    // 0.0.0.0 is not a loopback address, yet a connection to it reaches this machine: it stands in for
    // a host elsewhere without anything leaving the machine.
    const std::string outside = "http://0.0.0.0:" + std::to_string(server.port());
    LocalHttpClient client;
    // The middle cases pin down the edges of the permission. Allowing one host does not open
    // another, and credentials in the URL are refused even when the host itself is allowed. The
    // last two cases succeed, which shows that the server was reachable all along.
    struct Case {
        const char* name;
        std::string url;
        std::string allowedHost;
        Failure expected;
    } cases[] = {
        {"not allowed", outside + "/", "", Failure::refusedAddress},
        {"another host allowed", outside + "/", "192.0.2.8", Failure::refusedAddress},
        {"credentials", "http://u:p@0.0.0.0:" + std::to_string(server.port()) + "/", "0.0.0.0",
         Failure::refusedAddress},
        {"not http", "file:///etc/passwd", "", Failure::refusedAddress},
        {"allowed", outside + "/", "0.0.0.0", Failure::none},
        {"loopback", server.address() + "/", "", Failure::none},
    };
    // A running total, because all cases share one server. It stays 0 through the four refusals,
    // then becomes 1 and 2; a refused request that still reached the server would break the
    // equality.
    std::size_t expectedRequests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = post(c.url);
        request.allowedHost = c.allowedHost;

        const HttpResponse response = exchangeNow(client, request);

        EXPECT_EQ(response.failure, c.expected);
        if (c.expected == Failure::none)
            ++expectedRequests;
        EXPECT_EQ(server.requests().size(), expectedRequests);
        if (c.expected == Failure::refusedAddress) {
            const std::string description = platform::describeHttpFailure(response, "llama-server", c.url);
            EXPECT_NE(description.find("このコンピューターの外"), std::string::npos) << description;
        }
    }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not. It applies to error
// answers too, so a 500 with 5000 bytes is reported as too large and not as an HTTP error.
TEST(LocalHttpClient, AnswersOverTheLimitEndTheRequest) {
    struct Case {
        const char* name;
        HttpServerReply reply;
        qsizetype limit;
        Failure expected;
    } cases[] = {
        {"endless chunked answer", HttpServerReply::endlessChunked(), HttpRequest::defaultMaximumAnswerBytes,
         Failure::tooLarge},
        {"announced length over the limit", HttpServerReply::raw(std::string(1001, 'a')), 1000,
         Failure::tooLarge},
        {"exactly the limit", HttpServerReply::raw(std::string(1000, 'a')), 1000, Failure::none},
        {"error answer over the limit", HttpServerReply::raw(std::string(5000, 'e'), 500), 1000,
         Failure::tooLarge},
    };
    LocalHttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer server([&](const HttpServerRequest&) { return c.reply; });
        HttpRequest request = post(server.address() + "/");
        request.maximumAnswerBytes = c.limit;

        const HttpResponse response = exchangeNow(client, request);

        EXPECT_EQ(response.failure, c.expected);
        if (c.expected == Failure::tooLarge) {
            // What was read before the limit is dropped, so a caller never gets a truncated
            // answer.
            EXPECT_TRUE(response.body.isEmpty());
            const std::string description =
                platform::describeHttpFailure(response, "Ollama", server.address());
            EXPECT_NE(description.find("大きすぎる"), std::string::npos) << description;
        }
    }
    // Repeats the endless case with a server that outlives the exchange, since its counters are
    // read afterwards; the servers in the loop are gone at the end of each pass.
    LocalHttpServer endless([](const HttpServerRequest&) { return HttpServerReply::endlessChunked(); });
    const HttpResponse response = exchangeNow(client, post(endless.address() + "/"));
    EXPECT_EQ(response.failure, Failure::tooLarge);
    // The server notices the closed connection some time after the client has its result, so this
    // waits instead of checking once.
    EXPECT_TRUE(endless.waitUntil([&] { return endless.abandonedByClient() == 1; }, 10s))
        << "the connection of the endless answer stays open";
    // The client stopped reading at the limit, so the server could get rid of the limit and what the
    // buffers on the way hold, not more.
    EXPECT_LT(endless.bytesSent(), 8 * HttpRequest::defaultMaximumAnswerBytes);
}

TEST(LocalHttpClient, TheStopTokenAbortsTheRequestAndClosesItsConnection) {
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::hang(); });
    LocalHttpClient client;

    std::stop_source stopped;
    // The first half stops the token before the exchange begins; the request must then end as
    // cancelled without reaching the server.
    stopped.request_stop();
    EXPECT_EQ(exchangeNow(client, post(server.address() + "/"), stopped.get_token()).failure,
              Failure::cancelled);
    EXPECT_TRUE(server.requests().empty()) << "a request already cancelled was sent";

    std::stop_source stop;
    std::optional<HttpResponse> response;
    bool done = false;
    // Everything the coroutine needs is passed as a parameter, not captured. The lambda object is
    // a temporary that dies at the end of this statement, while the coroutine is still suspended;
    // parameters live in the coroutine frame. The references point to locals of the test, which
    // have to outlast the coroutine.
    [](LocalHttpClient& client, HttpRequest request, std::stop_token token, std::optional<HttpResponse>& out,
       bool& done) -> QCoro::Task<> {
        HttpResponse answer = co_await client.exchange(std::move(request), std::move(token));
        out = std::move(answer);
        done = true;
    }(client, post(server.address() + "/"), stop.get_token(), response, done);
    // Waits until the request has arrived, so that the stop hits an exchange in progress and not
    // one that is yet to be sent.
    ASSERT_TRUE(server.waitUntil([&] { return server.requests().size() == 1; }, 10s));
    EXPECT_FALSE(done);

    stop.request_stop();
    QElapsedTimer clock;
    clock.start();
    // Keeps this thread's events running so that the suspended coroutine can resume, and gives up
    // after 10 s.
    while (!done && clock.elapsed() < 10000)
        processEventsFor(std::chrono::milliseconds(20));

    // Has to be fatal: `done` is set after `response`, so once it is true the optional holds a
    // value and may be dereferenced.
    ASSERT_TRUE(done);
    EXPECT_EQ(response->failure, Failure::cancelled);
    EXPECT_TRUE(server.waitUntil([&] { return server.abandonedByClient() == 1; }, 10s))
        << "the server did not see the connection closed";
}

TEST(LocalHttpClient, TheTimeLimitEndsASilentServer) {
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::hang(); });
    LocalHttpClient client;
    HttpRequest request = post(server.address() + "/");
    request.timeLimit = 300ms;
    QElapsedTimer clock;
    clock.start();

    const HttpResponse response = exchangeNow(client, request);

    EXPECT_EQ(response.failure, Failure::timedOut);
    // The lower bound rules out a request that ended early for some other reason; the 20 s in
    // exchangeNow bounds it from above.
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_TRUE(server.waitUntil([&] { return server.abandonedByClient() == 1; }, 10s));
}

TEST(LocalHttpClient, ThreadsWithoutAnEventLoopBlockUntilTheAnswer) {
    // The main thread's event loop does not run here: the answers come from the client's own thread.
    LocalHttpServer server(
        [](const HttpServerRequest& request) { return HttpServerReply::raw(request.body).after(50ms); });
    LocalHttpClient client;
    // Declared after the server and the client, so it is destroyed first. The destructor of a
    // future from std::async waits for its thread, which keeps the captured references valid until
    // the threads have ended.
    std::vector<std::future<HttpResponse>> answers;
    for (int i = 0; i < 4; ++i) {
        answers.push_back(std::async(std::launch::async, [&client, &server, i] {
            // Each thread sends a body of its own and the server echoes it after 50 ms, so answers
            // swapped between the overlapping requests would show.
            return client.exchangeAndWait(post(server.address() + "/", "request " + std::to_string(i)));
        }));
    }
    for (int i = 0; i < 4; ++i) {
        // Waiting on a future does not process Qt events, so an answer that needed this thread's
        // event loop would run into the 20 s limit.
        ASSERT_EQ(answers[i].wait_for(20s), std::future_status::ready);
        const HttpResponse response = answers[i].get();
        EXPECT_TRUE(response.succeeded());
        EXPECT_EQ(response.body.toStdString(), "request " + std::to_string(i));
    }
}

TEST(LocalHttpClient, RequestsStillRunningEndAsCancelledWhenTheClientGoes) {
    LocalHttpServer server([](const HttpServerRequest&) { return HttpServerReply::hang(); });
    auto client = std::make_unique<LocalHttpClient>();
    std::future<HttpResponse> blocked =
        std::async(std::launch::async, [&] { return client->exchangeAndWait(post(server.address() + "/")); });
    // Once the server has the request, the other thread has already read the `client` pointer and
    // is inside the call, so the reset below meets a running exchange.
    ASSERT_TRUE(server.waitUntil([&] { return server.requests().size() == 1; }, 10s));

    // Destroys the client while another thread is blocked in it. The waiting call must come back
    // as cancelled and the connection must close.
    client.reset();

    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(blocked.get().failure, Failure::cancelled);
    EXPECT_TRUE(server.waitUntil([&] { return server.abandonedByClient() == 1; }, 10s));
}

TEST(LocalHttpClient, ConnectionFailuresAreToldApart) {
    std::string closedAddress;
    {
        // Borrows a port that was just in use: the server goes away at the end of this block,
        // which leaves an address with no listener.
        LocalHttpServer closed([](const HttpServerRequest&) { return HttpServerReply::hang(); });
        closedAddress = closed.address();
    }
    LocalHttpServer breaking(
        [](const HttpServerRequest&) { return HttpServerReply::closeMidAnswer(std::string(4000, 'b')); });
    LocalHttpClient client;
    // Both cases end without a usable answer but at different stages: the first never gets a
    // connection, the second loses it partway through the body. Each needs its own failure value
    // and its own wording in the description.
    struct Case {
        const char* name;
        std::string address;
        Failure expected;
        const char* descriptionPart;
    } cases[] = {
        {"nothing listening", closedAddress, Failure::connectionRefused, "接続できません"},
        {"closed mid answer", breaking.address(), Failure::connectionLost, "途中で接続を切りました"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = exchangeNow(client, post(c.address + "/"));
        EXPECT_EQ(response.failure, c.expected);
        const std::string description = platform::describeHttpFailure(response, "llama-server", c.address);
        EXPECT_NE(description.find(c.descriptionPart), std::string::npos) << description;
    }
}

} // namespace
} // namespace quillet::test
