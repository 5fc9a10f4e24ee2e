/*
 * Answers each HTTP request on a loopback port with whatever the handler returns, including
 * answers that stall or break off. acceptLoop gives every accepted connection a thread running
 * serve, which reads a request through readRequest and receiveMore, records it, calls the handler
 * and writes the reply through sendAll. The handler, the recorded requests and the thread list are
 * shared under m_mutex, while the counters and the stop flag are atomic. Every poll also watches
 * the read end of m_wake, so the one byte the destructor writes there ends all waits.
 */
#include "support/LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace quillet::test {

namespace {

std::string lowered(std::string_view text) {
    std::string lower(text);
    // The cast keeps bytes above 127 from reaching std::tolower as negative values, for which its
    // behaviour is undefined.
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

std::string statusLine(int status) {
    // The reason depends only on the range of the status: 206 gives "OK", 302 "Redirect" and 416
    // "Error".
    const char* reason = status < 300 ? "OK" : status < 400 ? "Redirect" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

} // namespace

std::string HttpServerRequest::header(std::string_view name) const {
    const std::string wanted = lowered(name);
    // Headers stay in arrival order, so the first one wins when a name is repeated.
    for (const auto& [key, value] : headers) {
        if (lowered(key) == wanted)
            return value;
    }
    return {};
}

HttpServerReply HttpServerReply::json(const nlohmann::json& value, int status) {
    return raw(value.dump(), status);
}

HttpServerReply HttpServerReply::raw(std::string body, int status) {
    HttpServerReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpServerReply HttpServerReply::hang() {
    HttpServerReply reply;
    reply.mode = Mode::hang;
    return reply;
}

// serve announces the full length but sends size / 2 bytes, rounded down: for "hello" the client
// is promised 5 bytes and gets 2.
HttpServerReply HttpServerReply::closeMidAnswer(std::string body) {
    HttpServerReply reply = raw(std::move(body));
    reply.mode = Mode::closeMidAnswer;
    return reply;
}

HttpServerReply HttpServerReply::endlessChunked() {
    HttpServerReply reply;
    reply.mode = Mode::endlessChunked;
    return reply;
}

HttpServerReply HttpServerReply::redirect(int status, std::string location) {
    HttpServerReply reply = raw({}, status);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

HttpServerReply HttpServerReply::drip(std::string body, std::chrono::milliseconds every) {
    HttpServerReply reply = raw(std::move(body));
    reply.mode = Mode::drip;
    reply.delay = every;
    return reply;
}

HttpServerReply HttpServerReply::file(const std::string& content, const HttpServerRequest& request) {
    const std::string range = request.header("Range");
    std::size_t start = 0;
    // A request without a Range header yields an empty string here, fails the prefix test and gets
    // the whole content with 200.
    if (range.rfind("bytes=", 0) != 0 || std::sscanf(range.c_str(), "bytes=%zu-", &start) != 1)
        return raw(content);
    // A start equal to the size is refused too, since no byte is left to send. This also catches
    // empty content, so size() - 1 below can't wrap around.
    if (start >= content.size()) {
        HttpServerReply refused = raw({}, 416);
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return refused;
    }
    // For 10 bytes of content and "bytes=4-", this sends the 6 bytes from offset 4 with
    // "Content-Range: bytes 4-9/10".
    HttpServerReply part = raw(content.substr(start), 206);
    part.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                   std::to_string(content.size() - 1) + "/" +
                                                   std::to_string(content.size()));
    return part;
}

// Callable only on a temporary or moved reply, so it chains onto a factory call. On a drip reply
// it replaces the pause between bytes.
HttpServerReply HttpServerReply::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

LocalHttpServer::LocalHttpServer(Handler handler)
    : m_handler(std::move(handler)) {
    if (pipe(m_wake) != 0)
        throw std::runtime_error("pipe");
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so several servers can run at once; getsockname
    // below finds out which one it was.
    address.sin_port = 0;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 64) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the wake pipe at once.
    m_acceptor = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
    // The flag is set before the wake byte is written, so a thread that wakes up already sees it.
    m_stopping = true;
    [[maybe_unused]] auto written = write(m_wake[1], "x", 1);
    // The acceptor must end first: after this join no new connection thread can be added to the
    // list.
    m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard guard(m_mutex);
        // The threads are moved out so that they are joined without the lock. serve takes m_mutex
        // to record a request, and joining while holding it could deadlock.
        connections.swap(m_connections);
    }
    for (auto& connection : connections)
        connection.join();
    // Descriptors are closed only after every join, since the threads poll them until they return.
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
}

std::string LocalHttpServer::address() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

// Applies to requests recorded from now on; a call already under way keeps the copy serve made.
void LocalHttpServer::setHandler(Handler handler) {
    std::lock_guard guard(m_mutex);
    m_handler = std::move(handler);
}

std::vector<HttpServerRequest> LocalHttpServer::requests() const {
    std::lock_guard guard(m_mutex);
    return m_requests;
}

bool LocalHttpServer::waitUntil(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it is checked at least once even with a zero
    // timeout, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void LocalHttpServer::acceptLoop() {
    while (!m_stopping) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Nobody reads the wake byte, so the pipe stays readable and this one byte wakes every
        // thread, however many there are.
        if (fds[1].revents || m_stopping)
            return;
        if (fds[0].revents & POLLIN) {
            const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                int one = 1;
                // Without this, the system could hold back small writes to merge them, which would
                // blur the pace of a drip reply.
                setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard guard(m_mutex);
                // The thread owns the descriptor: serve just returns, from any point, and the
                // close happens here. Finished threads stay in the list until the destructor joins
                // them.
                m_connections.emplace_back([this, connection] {
                    serve(connection);
                    close(connection);
                });
            }
        }
    }
}

// Waits until the client sends something or closes (true when it closed), the server stops, or
// `timeoutMs` passes. A negative timeout waits without limit.
bool LocalHttpServer::clientClosedWithin(int connection, int timeoutMs) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready <= 0 || fds[1].revents)
        return false;
    char byte;
    // Peeking leaves the byte in the socket, so a further request from the client is still there
    // for receiveMore.
    const ssize_t peeked = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero means an orderly close. An error such as a reset also counts as closed, but "no data
    // right now" does not.
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool LocalHttpServer::readRequest(int connection, std::string& buffer, HttpServerRequest& request) {
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveMore(connection, buffer))
            return false;
    }
    const std::string head = buffer.substr(0, headerEnd);
    // A request without headers has no line break in its head; npos then becomes head.size() and
    // the header loop is skipped.
    const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    // For "POST /v1 HTTP/1.1" the spaces are at 4 and 8, so the path starts at 5 and is 8 - 4 - 1
    // = 3 characters long.
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t at = lineEnd;
    while (at < head.size()) {
        const std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(start, end - start);
        if (const std::size_t colon = line.find(':'); colon != std::string::npos)
            request.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        at = end;
    }
    const std::string length = request.header("Content-Length");
    const std::size_t contentLength = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < headerEnd + 4 + contentLength) {
        if (!receiveMore(connection, buffer))
            return false;
    }
    request.body = buffer.substr(headerEnd + 4, contentLength);
    // Removes just this request, because the buffer may already hold the start of the next one on
    // the same connection.
    buffer.erase(0, headerEnd + 4 + contentLength);
    // With exceptions turned off, a body that isn't JSON gives a discarded value instead of a
    // throw that would end the connection's thread.
    request.json = nlohmann::json::parse(request.body, nullptr, false);
    return true;
}

// Gives false when the server stops, the client closes or an error occurs; serve then drops the
// connection.
bool LocalHttpServer::receiveMore(int connection, std::string& buffer) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0 || fds[1].revents)
        return false;
    char chunk[65536];
    const ssize_t received = recv(connection, chunk, sizeof chunk, 0);
    if (received <= 0)
        return false;
    buffer.append(chunk, std::size_t(received));
    return true;
}

bool LocalHttpServer::sendAll(int connection, const char* data, std::size_t size) {
    while (size > 0) {
        if (m_stopping)
            return false;
        pollfd fds[2] = {{connection, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || fds[1].revents)
            return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would kill the test process. MSG_DONTWAIT keeps a large send from blocking where
        // the wake pipe couldn't interrupt it.
        const ssize_t sent = send(connection, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (sent <= 0)
            return false;
        // A send may take only part of the data, so the loop goes on with the rest.
        data += sent;
        size -= std::size_t(sent);
    }
    return true;
}

void LocalHttpServer::serve(int connection) {
    std::string buffer;
    while (!m_stopping) {
        HttpServerRequest request;
        if (!readRequest(connection, buffer, request))
            return;
        Handler handler;
        {
            // The handler is copied under the lock but called outside it, so it may itself call
            // requests() or setHandler(), and a slow one doesn't hold up other connections.
            std::lock_guard guard(m_mutex);
            m_requests.push_back(request);
            handler = m_handler;
        }
        const HttpServerReply reply = handler(request);
        if (reply.mode == HttpServerReply::Mode::hang) {
            // Without a limit, this returns when the client closes, which counts as abandoned,
            // when it sends more data, or when the server stops.
            if (clientClosedWithin(connection, -1))
                ++m_abandoned;
            return;
        }
        if (reply.mode == HttpServerReply::Mode::drip) {
            const std::string head = statusLine(reply.status) + "Content-Type: application/octet-stream\r\n" +
                                     "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            if (!sendAll(connection, head.data(), head.size()))
                return;
            for (const char byte : reply.body) {
                // The pause comes before each byte, the first included: 3 bytes at 100 ms take
                // about 300 ms.
                if (clientClosedWithin(connection, int(reply.delay.count()))) {
                    ++m_abandoned;
                    return;
                }
                if (m_stopping || !sendAll(connection, &byte, 1))
                    return;
                ++m_bytesSent;
            }
            continue;
        }
        if (reply.delay.count() > 0 && clientClosedWithin(connection, int(reply.delay.count()))) {
            ++m_abandoned;
            return;
        }
        // A stop during the delay also makes clientClosedWithin return false, so it has to be told
        // apart from a delay that ran out.
        if (m_stopping)
            return;
        std::string head = statusLine(reply.status) + "Content-Type: application/json\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (reply.mode == HttpServerReply::Mode::endlessChunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            if (!sendAll(connection, head.data(), head.size()))
                return;
            const std::string piece(64 * 1024, 'x');
            char size[32];
            const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            // A chunk is its size in hexadecimal, the data and a line break; 65536 bytes give the
            // size line "10000".
            const std::string chunk = std::string(size, std::size_t(sizeLength)) + piece + "\r\n";
            while (sendAll(connection, chunk.data(), chunk.size()))
                m_bytesSent += std::int64_t(piece.size());
            // The loop above ends only when a send fails. Unless the server is stopping, the
            // client is taken to have gone.
            if (!m_stopping)
                ++m_abandoned;
            return;
        }
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
        if (reply.mode == HttpServerReply::Mode::closeMidAnswer) {
            const std::string start = head + reply.body.substr(0, reply.body.size() / 2);
            sendAll(connection, start.data(), start.size());
            shutdown(connection, SHUT_RDWR);
            return;
        }
        const std::string whole = head + reply.body;
        if (!sendAll(connection, whole.data(), whole.size()))
            return;
        // Counted only once the whole answer was handed to the system; the loop then waits for the
        // next request on this connection.
        m_bytesSent += std::int64_t(reply.body.size());
    }
}

} // namespace quillet::test
