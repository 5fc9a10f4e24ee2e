#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QFuture>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace quillet::platform {

// Whether requests may go to `address`: only http(s) URLs whose host is this machine (127.0.0.0/8,
// ::1, "localhost"), or exactly the host the user allowed. Anything else would send the user's words
// or recorded speech off the machine.
bool isPermittedAddress(const std::string& address, const std::string& allowedHost);

// One request to a server on this machine (or on the one host the user allowed).
struct HttpRequest {
    enum class Method { get, post };

    // Answers larger than this end the request: a transcript or a rewrite of one recording is a few
    // kilobytes, so anything near the limit is a broken or hostile server.
    static constexpr qsizetype defaultMaximumAnswerBytes = 4 * 1024 * 1024;

    Method method = Method::get;
    QUrl url;
    // The one host outside this machine the user allows; empty: loopback only.
    std::string allowedHost;
    // Raw header lines ("Content-Type", "application/json").
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qsizetype maximumAnswerBytes = defaultMaximumAnswerBytes;
    // The whole exchange, from sending to the last byte of the answer.
    std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
};

// What came back, before any reading of the body.
struct HttpResponse {
    enum class Failure {
        none,              // the server answered; `status` and `body` are complete
        refusedAddress,    // the URL is outside the address rule; nothing was sent
        cancelled,         // the caller's stop token (or the client's end) aborted the request
        redirected,        // the server answered with a redirect, which is never followed
        tooLarge,          // the answer passed the request's size limit and was abandoned
        timedOut,          // the exchange did not end within the request's time limit
        connectionRefused, // nothing listens at the address
        connectionLost,    // the server closed the connection before the answer was complete
        other,             // any other network failure; `errorText` says which
    };

    Failure failure = Failure::none;
    int status = 0;
    QByteArray body; // empty unless the failure is none
    std::string errorText;

    // A complete answer with a 2xx status.
    bool succeeded() const { return failure == Failure::none && status >= 200 && status < 300; }
};

// The Japanese description of a response that did not succeed, for the user. `server` names the
// server as the user knows it ("llama-server", "音声認識サーバー"), `address` is its configured address;
// `serverMessage` is the server's own error text, when its answer carried one.
std::string describeHttpFailure(const HttpResponse& response, const std::string& server,
                                const std::string& address, const std::string& serverMessage = {});

// The one HTTP client for every server Quillet talks to. Requests never use a proxy (whatever the
// environment says), never follow a redirect, are bounded in size and time, and reach only the
// addresses that `isPermittedAddress` accepts; a refused address fails before any connection.
//
// Threads: the client owns one network thread with its own event loop, on which all connections live;
// requests may be started from any thread. Requesting a request's stop token
// aborts it and closes its connection. Destroying the client aborts every request still running (they
// end as cancelled) and stops the thread. The owner destroys it; a continuation that runs on the network
// thread must therefore never hold the last reference to it (a QtFuture::Launch::Sync continuation of
// send() runs there).
class LocalHttpClient {
public:
    LocalHttpClient();
    ~LocalHttpClient();

    LocalHttpClient(const LocalHttpClient&) = delete;
    LocalHttpClient& operator=(const LocalHttpClient&) = delete;

    // For coroutines on a thread with an event loop (the main thread): resumes the awaiting coroutine on
    // its own thread once the exchange has ended.
    QCoro::Task<HttpResponse> exchange(HttpRequest request, std::stop_token stop = {});

    // The same as a future that always ends with a response (never cancelled) and finishes on the
    // network thread; continuations attached with QtFuture::Launch::Sync run there and must be short.
    QFuture<HttpResponse> send(HttpRequest request, std::stop_token stop = {});

    // For threads without an event loop (the recognizers' analysis threads): blocks until the exchange
    // has ended. Never call it on the main thread (it would freeze) nor on the network thread (it could
    // never end: it fails at once there).
    HttpResponse exchangeAndWait(HttpRequest request, std::stop_token stop = {});

private:
    void start(HttpRequest request, std::stop_token stop, std::function<void(HttpResponse)> deliver);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
