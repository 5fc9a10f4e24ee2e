#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that stands in for the servers Quillet talks to (language-model
// engines, speech recognizers) in tests and benchmarks. Each request is answered by a handler the test
// gives: a status, headers and body, after a delay; or never; or half an answer and a broken
// connection; or an endless chunked answer; or a body a byte at a time; or a redirect. It records every
// request, and the connections the client closed while the server was still holding back or sending its
// answer.
//
// Threads: one acceptor thread and one thread per connection, so that it answers whatever the client's
// threads do (a test blocked in a request, an event loop that is not spinning). The handler runs on the
// connection's thread and must be thread-safe. Everything stops when the server is destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::test {

struct HttpServerRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    nlohmann::json json; // discarded when the body is not JSON

    // The value of the header `name` (any case), or "" when there is none.
    std::string header(std::string_view name) const;
};

struct HttpServerReply {
    enum class Mode {
        respond,        // after `delay`, send the whole answer
        hang,           // never answer; keep the connection until the client closes it
        closeMidAnswer, // announce the whole body, send the first half, close
        endlessChunked, // a chunked answer that never ends, until the client closes the connection
        drip,           // announce the whole body, then send it one byte every `delay`
    };

    Mode mode = Mode::respond;
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // besides Content-Type and the length
    std::chrono::milliseconds delay{0};

    static HttpServerReply json(const nlohmann::json& value, int status = 200);
    static HttpServerReply raw(std::string body, int status = 200);
    static HttpServerReply hang();
    static HttpServerReply closeMidAnswer(std::string body);
    static HttpServerReply endlessChunked();
    static HttpServerReply redirect(int status, std::string location);
    // A server that never stalls for long and never finishes in reasonable time.
    static HttpServerReply drip(std::string body, std::chrono::milliseconds every);
    // `content` as a static file server sends it for `request`: the whole (200), or from the start of
    // an open "Range: bytes=N-" request on (206 with its Content-Range; 416 past the end).
    static HttpServerReply file(const std::string& content, const HttpServerRequest& request);

    HttpServerReply after(std::chrono::milliseconds wait) &&;
};

class LocalHttpServer {
public:
    using Handler = std::function<HttpServerReply(const HttpServerRequest&)>;

    explicit LocalHttpServer(Handler handler);
    ~LocalHttpServer();

    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string address() const;

    void setHandler(Handler handler);
    std::vector<HttpServerRequest> requests() const;

    // Connections the client closed while the server was still holding its answer back or sending it.
    int abandonedByClient() const { return m_abandoned.load(); }
    // Body bytes the server managed to send, over all connections.
    std::int64_t bytesSent() const { return m_bytesSent.load(); }

    // Waits (without an event loop) until `condition` holds or `timeout` passes.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

private:
    void acceptLoop();
    void serve(int connection);
    bool clientClosedWithin(int connection, int timeoutMs);
    bool readRequest(int connection, std::string& buffer, HttpServerRequest& request);
    bool receiveMore(int connection, std::string& buffer);
    bool sendAll(int connection, const char* data, std::size_t size);

    Handler m_handler; // guarded by m_mutex
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_abandoned{0};
    std::atomic<std::int64_t> m_bytesSent{0};
    mutable std::mutex m_mutex;
    std::vector<HttpServerRequest> m_requests; // guarded by m_mutex
    std::vector<std::thread> m_connections;    // guarded by m_mutex
    std::thread m_acceptor;
};

} // namespace quillet::test
