#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include <QByteArray>
#include <QFuture>
#include <QUrl>

#include "common/Logging.h"

namespace quillet::platform {

// What came back from one POST to an engine, before any engine-specific reading.
struct HttpExchange {
    enum class Failure {
        none,              // the server answered; `status` and `body` are complete
        cancelled,         // the caller's stop token aborted the request
        tooLarge,          // the answer passed the size limit and was abandoned
        connectionRefused, // nothing listens at the address
        connectionLost,    // the server closed the connection before the answer was complete
        timedOut,          // no progress within the transfer limit
        other,             // any other network failure; `errorText` says which
    };

    Failure failure = Failure::none;
    int status = 0;
    QByteArray body;
    std::string errorText;
};

// The HTTP side of the engine backends. One process-wide network thread owns the connections; callers
// on any thread get a future that finishes on that thread. Requests never follow redirects and never
// use a proxy, so they reach exactly the address given and nothing else.
class EngineHttpClient {
public:
    // Answers larger than this are abandoned: a rewrite of one utterance is a few kilobytes at most.
    static constexpr qsizetype maximumAnswerBytes = 2 * 1024 * 1024;

    static EngineHttpClient& shared();

    // POSTs `json` to `url`. Requesting `stop` aborts the request and closes its connection. A request
    // without progress for `transferTimeout` fails as timedOut.
    QFuture<HttpExchange> post(const QUrl& url, QByteArray json, std::stop_token stop,
                               std::chrono::milliseconds transferTimeout);

private:
    EngineHttpClient();
    struct Impl;
    Impl* d; // lives until the process exits, with its thread
};

// The Japanese description of a failed exchange, for the user. `engine` names the engine ("llama-server",
// "Ollama"); `engineMessage` is the engine's own error text, when its answer carried one.
std::string describeExchangeFailure(const HttpExchange& exchange, const std::string& engine,
                                    const std::string& address, const std::string& engineMessage);

// The description when the answer arrived but could not be read.
std::string describeUnreadableAnswer(const std::string& engine);

// Whether `bytes` are well-formed UTF-8 (engine answers are passed on as UTF-8 text).
bool isValidUtf8(const std::string& bytes);

} // namespace quillet::platform
