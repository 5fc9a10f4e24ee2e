/*
 * Speaks just enough HTTP for a client to take it for an engine, and keeps what it was asked. The
 * accept loop gives each connection a thread, where serve() turns bytes into an EngineRequest,
 * records it, calls the current handler and acts on the mode of the EngineReply. A mutex guards
 * the handler, the request list and the list of connection threads. Each poll also watches the
 * read end of a wake pipe, so one byte written by the destructor ends all these waits at once.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that stands in for a language-model engine in tests and
// benchmarks. Each request is answered by a handler the test gives, which can also make the server
// wait, hang until the client gives up, or break the connection mid-answer. Header-only so that the
// benchmarks can use it as well.
//
// Threads: one acceptor thread and one thread per connection; the handler runs on the connection's
// thread and must be thread-safe. Everything stops when the server is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::test {

// Headers are used to find the length of the body and are then dropped, so a handler cannot look
// at them.
struct EngineRequest {
    std::string method;
    std::string path;
    std::string body;
    nlohmann::json json; // discarded when the body is not JSON
};

struct EngineReply {
    enum class Mode {
        respond,        // after `delay`, send the whole answer
        hang,           // never answer; keep the connection until the client closes it
        closeMidAnswer, // announce the whole body, send the first half, close
    };

    Mode mode = Mode::respond;
    int status = 200;
    std::string body;
    // Holds for closeMidAnswer as well: serve() deals with hang first and then waits out the delay
    // for both other modes. Zero skips the wait and, with it, the check whether the client has
    // left.
    std::chrono::milliseconds delay{0};

    static EngineReply json(const nlohmann::json& value, int status = 200) {
        return {Mode::respond, status, value.dump(), {}};
    }
    // Sends the bytes as they are, which allows a body that is not valid JSON; the header still
    // says application/json.
    static EngineReply raw(std::string body, int status = 200) {
        return {Mode::respond, status, std::move(body), {}};
    }
    static EngineReply hang() { return {Mode::hang, 200, {}, {}}; }
    static EngineReply closeMidAnswer(std::string body) {
        return {Mode::closeMidAnswer, 200, std::move(body), {}};
    }

    // Callable on a temporary only, as in EngineReply::json(value).after(wait), because it moves
    // the reply out of itself. A named reply needs std::move.
    EngineReply after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

// The answers of a real engine to a chat request, carrying `content`.
inline nlohmann::json llamaChatAnswer(const std::string& content) {
    // The additional brace level makes "choices" an array holding one object; a braced list made
    // up of pairs that start with a string becomes an object instead.
    return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
            {"object", "chat.completion"}};
}
inline nlohmann::json ollamaChatAnswer(const std::string& content) {
    // Here the message sits at the top level, not in a list of choices, and "done" marks the
    // answer as complete.
    return {{"model", "test"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
}

// The user message of a chat request, or "" when there is none.
inline std::string userContent(const EngineRequest& request) {
    // A body that failed to parse is a discarded value, which is not an object, so it ends here
    // too. The key is looked up with contains first because operator[] on a const object must not
    // be given a missing key.
    if (!request.json.is_object() || !request.json.contains("messages") ||
        !request.json["messages"].is_array()) {
        return {};
    }
    for (const auto& message : request.json["messages"]) {
        if (message.value("role", "") == "user") {
            return message.value("content", "");
        }
    }
    return {};
}

// The threads capture `this`, so the object must stay where it was built; deleting the copy
// operations rules out moving as well.
class LocalEngineServer {
public:
    using Handler = std::function<EngineReply(const EngineRequest&)>;

    explicit LocalEngineServer(Handler handler)
        : m_handler(std::move(handler)) {
        if (pipe(m_wake) != 0) {
            throw std::runtime_error("pipe");
        }
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide.
        // The real number is read back with getsockname below.
        address.sin_port = 0;
        if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 64) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, since the loop uses the listener and the wake pipe. The socket is already
        // listening, so a client may connect as soon as the constructor returns.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    // The order matters: raise the flag, wake the waits, join the acceptor so that no connection
    // thread can be added, join those threads, and only then close the descriptors they were
    // polling. A handler that is still running is waited for.
    ~LocalEngineServer() {
        m_stopping = true;
        // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it,
        // now or later.
        [[maybe_unused]] auto written = write(m_wake[1], "x", 1);
        m_acceptor.join();
        std::vector<std::thread> connections;
        {
            // The list is swapped out so that the joins happen without the lock; serve() takes the
            // same mutex, and joining while holding it could deadlock.
            std::lock_guard guard(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& connection : connections) {
            connection.join();
        }
        close(m_listener);
        close(m_wake[0]);
        close(m_wake[1]);
    }

    LocalEngineServer(const LocalEngineServer&) = delete;
    LocalEngineServer& operator=(const LocalEngineServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Takes effect for requests recorded from now on; one already being answered keeps its own
    // copy of the old handler.
    void setHandler(Handler handler) {
        std::lock_guard guard(m_mutex);
        m_handler = std::move(handler);
    }

    // Returns a copy. A request is listed before its handler runs, so hung and delayed ones are
    // included.
    std::vector<EngineRequest> requests() const {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }

    // Connections that the client closed while the server was still holding its answer back.
    int abandonedByClient() const { return m_abandoned.load(); }

    // Waits (without an event loop) until `condition` holds or `timeout` passes.
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
        // The condition is tested before the clock, so it gets one try even with a zero timeout.
        // No lock is held meanwhile, which lets it call requests().
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void acceptLoop() {
        while (!m_stopping) {
            // Rebuilt in each round, so after an interrupted poll both revents are zero and the
            // loop simply goes round again.
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents || m_stopping) {
                return;
            }
            if (fds[0].revents & POLLIN) {
                const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    int one = 1;
                    // Without this, small writes could be held back to be merged with later ones,
                    // which would distort measured times.
                    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    std::lock_guard guard(m_mutex);
                    // A finished thread stays in the list until the destructor joins it. The
                    // descriptor is closed here, after serve(), so each return path in serve() is
                    // covered.
                    m_connections.emplace_back([this, connection] {
                        serve(connection);
                        close(connection);
                    });
                }
            }
        }
    }

    // Waits until the client sends something or closes (true), the server stops, or `timeout` passes.
    // A negative timeout waits without limit.
    bool clientClosedWithin(int connection, int timeoutMs) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        // A timeout and a stopping server both give false, so neither is counted as a client that
        // gave up.
        if (ready <= 0 || fds[1].revents) {
            return false;
        }
        char byte;
        // Peeking leaves a byte of a following request in place for readRequest(). Zero bytes
        // means the client closed in an orderly way; an error other than "nothing to read yet",
        // such as a reset, counts as closed too.
        const ssize_t peeked = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // The buffer belongs to the connection, not to the request, as one receive may bring the end
    // of this request and the start of the next. False means that the connection ended or the
    // server is stopping, and the request is then incomplete.
    bool readRequest(int connection, std::string& buffer, EngineRequest& request) {
        size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receiveMore(connection, buffer)) {
                return false;
            }
        }
        const std::string head = buffer.substr(0, headerEnd);
        const size_t firstSpace = head.find(' ');
        const size_t secondSpace = head.find(' ', firstSpace + 1);
        request.method = head.substr(0, firstSpace);
        // For "POST /api/chat HTTP/1.1" the spaces are at 4 and 14, so the path is the 9
        // characters from position 5.
        request.path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        size_t contentLength = 0;
        std::string lower = head;
        for (char& c : lower) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        // Header names ignore case, hence the lowered copy. The leading line break ties the match
        // to the start of a line, and 17 is the length of the searched text; stoul skips the blank
        // after it. Without this header the body is taken as empty.
        if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            contentLength = std::stoul(lower.substr(at + 17));
        }
        while (buffer.size() < headerEnd + 4 + contentLength) {
            if (!receiveMore(connection, buffer)) {
                return false;
            }
        }
        request.body = buffer.substr(headerEnd + 4, contentLength);
        buffer.erase(0, headerEnd + 4 + contentLength);
        // With exceptions turned off, a malformed body gives a discarded value and the request
        // still reaches the handler.
        request.json = nlohmann::json::parse(request.body, nullptr, false);
        return true;
    }

    bool receiveMore(int connection, std::string& buffer) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || fds[1].revents) {
            return false;
        }
        char chunk[65536];
        const ssize_t received = recv(connection, chunk, sizeof chunk, 0);
        if (received <= 0) {
            return false;
        }
        buffer.append(chunk, size_t(received));
        return true;
    }

    static bool sendAll(int connection, const char* data, size_t size) {
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error; otherwise SIGPIPE could end the whole test process.
            const ssize_t sent = send(connection, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            size -= size_t(sent);
        }
        return true;
    }

    // The announced length is a parameter of its own, so closeMidAnswer can promise more than it
    // sends.
    static std::string head(int status, size_t contentLength) {
        return "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(contentLength) +
               "\r\nConnection: keep-alive\r\n\r\n";
    }

    void serve(int connection) {
        std::string buffer;
        while (!m_stopping) {
            EngineRequest request;
            if (!readRequest(connection, buffer, request)) {
                return;
            }
            // The handler is copied under the lock and called outside it, so a slow one does not
            // block other connections or setHandler(). It must not throw: nothing on this thread
            // catches, and the process would terminate.
            Handler handler;
            {
                std::lock_guard guard(m_mutex);
                m_requests.push_back(request);
                handler = m_handler;
            }
            const EngineReply reply = handler(request);
            if (reply.mode == EngineReply::Mode::hang) {
                if (clientClosedWithin(connection, -1)) {
                    ++m_abandoned;
                }
                return;
            }
            if (reply.delay.count() > 0 && clientClosedWithin(connection, int(reply.delay.count()))) {
                ++m_abandoned;
                return;
            }
            // A stopping server ends the delay early with false. The flag is raised before the
            // wake byte is written, so it is seen here and no late answer goes out.
            if (m_stopping) {
                return;
            }
            if (reply.mode == EngineReply::Mode::closeMidAnswer) {
                // With a body of 10 bytes the header announces 10 and 5 follow, so the client
                // meets the end of the stream while still expecting data.
                const std::string start =
                    head(reply.status, reply.body.size()) + reply.body.substr(0, reply.body.size() / 2);
                sendAll(connection, start.data(), start.size());
                shutdown(connection, SHUT_RDWR);
                return;
            }
            const std::string whole = head(reply.status, reply.body.size()) + reply.body;
            if (!sendAll(connection, whole.data(), whole.size())) {
                return;
            }
        }
    }

    Handler m_handler; // guarded by m_mutex
    int m_listener = -1;
    // [0] is the end that is polled, [1] the one the destructor writes to.
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_abandoned{0};
    mutable std::mutex m_mutex;
    std::vector<EngineRequest> m_requests;  // guarded by m_mutex
    std::vector<std::thread> m_connections; // guarded by m_mutex
    std::thread m_acceptor;
};

} // namespace quillet::test
