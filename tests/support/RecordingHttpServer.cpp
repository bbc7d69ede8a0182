/*
 * A loopback HTTP server for tests that records every request as raw bytes and answers it with a
 * scripted or computed reply. The constructor binds a kernel-chosen port and starts acceptLoop,
 * which gives each connection its own thread running serve. Serve cuts one whole request at a time
 * out of the bytes read, then goes through replyTo (pick the reply), admit (record it, then wait
 * out holds and delays) and replied (no longer waiting) before sending. All counters, the queue
 * and the flags share one mutex and one condition variable. The destructor sets stopping_, which
 * every loop and wait checks.
 */
#include "tests/support/RecordingHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// Longest single wait of every poll, so each loop sees stopping_ within about 20 ms.
constexpr int pollSliceMs = 20;

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of the first header line named `name` (lower case) in a request head.
std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
    // Starts at the first "\r\n" to skip the request line; the value is returned with its trailing
    // whitespace and case kept.
    std::size_t lineStart = head.find("\r\n");
    // `head` ends in "\r\n", so the loop stops there and does not read past the last header line.
    while (lineStart != std::string::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lowerCase(line.substr(0, colon)) == name) {
            const std::size_t value = line.find_first_not_of(" \t", colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

// The length of the first whole request in `received`: a head and the body its
// Content-Length or chunked encoding announces; none while it is incomplete.
std::optional<std::size_t> requestLength(const std::string& received) {
    // No blank line yet means the head is still arriving, so no length is known.
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return std::nullopt;
    // Keeps the last header line's "\r\n" so headerValue finds its end.
    const std::string head = received.substr(0, headEnd + 2);
    const std::size_t bodyStart = headEnd + 4;
    if (auto encoding = headerValue(head, "transfer-encoding");
        encoding && lowerCase(*encoding).find("chunked") != std::string::npos) {
        // A chunked body counts as complete once the received bytes end with the terminating
        // "0\r\n\r\n".
        if (received.ends_with("0\r\n\r\n"))
            return received.size();
        return std::nullopt;
    }
    if (auto length = headerValue(head, "content-length")) {
        std::size_t announced = 0;
        for (char digit : *length) {
            // Takes the leading digits only: "12abc" gives 12, an empty value 0. The value is not
            // grown past about 2^40.
            if (digit < '0' || digit > '9' || announced > (std::size_t{1} << 40))
                break;
            announced = announced * 10 + static_cast<std::size_t>(digit - '0');
        }
        // With "Content-Length: 5", the request is complete once at least 5 bytes follow the blank
        // line, and it ends exactly 5 bytes after it.
        if (received.size() - bodyStart < announced)
            return std::nullopt;
        return bodyStart + announced;
    }
    // No length header: the request is the head alone.
    return bodyStart;
}

bool sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into a failed send rather than SIGPIPE. A
        // short send loops on the rest.
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

// For "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody": requestLine "GET / HTTP/1.1", headerBlock "Host:
// a", body "body".
RequestParts splitRequest(const std::string& raw) {
    RequestParts parts;
    const std::size_t lineEnd = raw.find("\r\n");
    parts.requestLine = raw.substr(0, lineEnd);
    if (lineEnd == std::string::npos)
        return parts;
    // Searching from lineEnd lets a request without headers ("GET /\r\n\r\n") match with headEnd
    // == lineEnd, which gives an empty header block.
    const std::size_t headEnd = raw.find("\r\n\r\n", lineEnd);
    if (headEnd == std::string::npos) {
        parts.headerBlock = raw.substr(lineEnd + 2);
        return parts;
    }
    parts.headerBlock = headEnd > lineEnd ? raw.substr(lineEnd + 2, headEnd - lineEnd - 2) : "";
    parts.body = raw.substr(headEnd + 4);
    return parts;
}

std::string ScriptedReply::wireBytes() const {
    if (!raw.empty())
        return raw;
    // The Content-Length line goes after any caller headers and always counts the whole body, even
    // when the reply is cut later.
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& line : headerLines)
        bytes += line + "\r\n";
    if (addContentLength)
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

RecordingHttpServer::RecordingHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads it back into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once listener_ and port_ are set, because the thread reads them.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

RecordingHttpServer::~RecordingHttpServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so admit's waits see it through their predicates after the notify
        // below.
        stopping_ = true;
    }
    arrived_.notify_all();
    // The acceptor is joined first because it appends to connections_; after that the vector no
    // longer changes. Each connection thread ends within a poll slice once it sees stopping_.
    acceptor_.join();
    for (std::thread& connection : connections_)
        connection.join();
    ::close(listener_);
}

std::string RecordingHttpServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string RecordingHttpServer::baseUrl() const {
    return "http://" + hostPort();
}

void RecordingHttpServer::queueReply(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

void RecordingHttpServer::setDefaultReply(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    defaultReply_ = std::move(reply);
}

std::vector<std::string> RecordingHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool RecordingHttpServer::waitForRequests(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Notified on each recorded request, so it returns as soon as `count` is reached.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool RecordingHttpServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void RecordingHttpServer::setKeepAlive(bool on) {
    std::lock_guard lock(mutex_);
    keepAlive_ = on;
}

void RecordingHttpServer::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void RecordingHttpServer::holdRepliesUntilWaiting(std::size_t count,
                                                  std::chrono::milliseconds atMost) {
    std::lock_guard lock(mutex_);
    holdUntilWaiting_ = count;
    held_ = 0;
    holdAtMost_ = atMost;
}

std::size_t RecordingHttpServer::connectionsAccepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t RecordingHttpServer::mostRequestsAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostWaiting_;
}

bool RecordingHttpServer::waitForNoOpenConnection(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

ScriptedReply RecordingHttpServer::replyTo(const std::string& request) {
    std::unique_lock lock(mutex_);
    if (responder_) {
        // The responder is copied and called without the lock, so it may itself call methods of
        // this server that take the mutex.
        const Responder responder = responder_;
        lock.unlock();
        return responder(request);
    }
    if (queued_.empty())
        return defaultReply_;
    ScriptedReply reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
}

void RecordingHttpServer::acceptLoop() {
    while (!stopping()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, pollSliceMs) <= 0)
            continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            continue;
        // open_ is raised before the thread exists, so waitForNoOpenConnection cannot see 0 while
        // a just-accepted connection is still being set up.
        std::lock_guard lock(mutex_);
        ++accepted_;
        ++open_;
        connections_.emplace_back([this, client] {
            serve(client);
            ::close(client);
            {
                std::lock_guard lock(mutex_);
                --open_;
            }
            // Wakes waitForNoOpenConnection, which checks open_.
            arrived_.notify_all();
        });
    }
}

// Receives the request, then waits out the reply's delay and any hold, counting the
// request as waiting for its reply meanwhile; false when the server stops first.
bool RecordingHttpServer::admit(const std::string& request, const ScriptedReply& reply) {
    // The delay is measured from arrival, so time spent held counts toward it.
    const auto sendAt = std::chrono::steady_clock::now() + reply.delay;
    std::unique_lock lock(mutex_);
    // The request's position in arrival order, which the hold release compares against
    // releasedBelow_.
    const std::size_t number = requests_.size();
    requests_.push_back(request);
    // mostWaiting_ is the peak of waiting_, which replied lowers again.
    mostWaiting_ = std::max(mostWaiting_, ++waiting_);
    // Requests released earlier may still be on their way out; the hold counts only
    // those it holds.
    if (holdUntilWaiting_ != 0 && ++held_ >= holdUntilWaiting_) {
        releasedBelow_ = requests_.size();
        held_ = 0;
    }
    arrived_.notify_all();
    const auto holdEnd = std::chrono::steady_clock::now() + holdAtMost_;
    // With holdUntilWaiting_ = 3, the third held request sets releasedBelow_ = 3 and frees those
    // numbered 0, 1 and 2. A request whose hold never fills goes on after holdAtMost_.
    arrived_.wait_until(lock, holdEnd, [&] {
        return stopping_ || holdUntilWaiting_ == 0 || number < releasedBelow_;
    });
    // Only stopping_ ends this wait early; if sendAt has already passed, it returns at once.
    arrived_.wait_until(lock, sendAt, [&] { return stopping_; });
    return !stopping_;
}

void RecordingHttpServer::replied() {
    {
        std::lock_guard lock(mutex_);
        --waiting_;
    }
    arrived_.notify_all();
}

void RecordingHttpServer::serve(int client) {
    std::string received;
    char chunk[4096];
    while (true) {
        // Read one request; the connection is also served when the client stops sending
        // early, so that a half request is recorded as it came.
        std::optional<std::size_t> length;
        // Set when the client closed or failed, so the connection is not kept alive afterwards.
        bool clientDone = false;
        while (!stopping() && !(length = requestLength(received))) {
            pollfd waiting{client, POLLIN, 0};
            if (::poll(&waiting, 1, pollSliceMs) <= 0)
                continue;
            const ssize_t count = ::recv(client, chunk, sizeof chunk, 0);
            if (count <= 0) {
                clientDone = true;
                break;
            }
            received.append(chunk, static_cast<std::size_t>(count));
        }
        // Nothing read: either the client closed between requests or the server is stopping.
        if (received.empty())
            return;
        // Without a known length, whatever arrived (a half request) is used as the request.
        const std::string request = received.substr(0, length.value_or(received.size()));
        // Bytes beyond this request stay in `received` as the start of the next one on this
        // connection.
        received.erase(0, request.size());

        const ScriptedReply reply = replyTo(request);
        // replied() is still called so that waiting_, raised in admit, drops again.
        if (!admit(request, reply)) {
            replied();
            return;
        }
        if (reply.neverAnswer) {
            // Wait for the client to hang up (a read of 0 bytes) or for the server to stop.
            while (!stopping()) {
                pollfd waiting{client, POLLIN, 0};
                if (::poll(&waiting, 1, pollSliceMs) > 0 &&
                    ::recv(client, chunk, sizeof chunk, 0) <= 0)
                    break;
            }
            replied();
            return;
        }
        std::string bytes = reply.wireBytes();
        if (reply.closeAfterBodyBytes) {
            // For a body "hello" cut after 2 bytes, the head is sent followed by "he".
            const std::size_t bodyStart = bytes.size() - reply.body.size();
            bytes.resize(std::min(bytes.size(), bodyStart + *reply.closeAfterBodyBytes));
        }
        // Counted as answered before the reply goes out: the client may send its next
        // request as soon as it has the reply.
        replied();
        const bool sent = sendAll(client, bytes.data(), bytes.size());
        // Only a composed reply with an intact Content-Length lets the client find where it ends,
        // so only then is the connection kept.
        const bool framed =
            reply.raw.empty() && reply.addContentLength && !reply.closeAfterBodyBytes;
        // Read on each request, so setKeepAlive takes effect on connections already open.
        bool keepAlive = false;
        {
            std::lock_guard lock(mutex_);
            keepAlive = keepAlive_;
        }
        if (!sent || clientDone || !framed || !keepAlive)
            break;
    }
    ::shutdown(client, SHUT_WR);
    // Let the client read everything before the socket is closed, so that no reset
    // destroys data it has not read yet. Bytes from the client end the wait too: a
    // client that took the connection for a kept-alive one has sent its next request,
    // which a closing server drops, and the client tries again on a new connection.
    for (int slice = 0; slice < 50 && !stopping(); ++slice) {
        // At most 50 slices of 20 ms, so about one second before the socket is closed.
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, pollSliceMs) > 0) {
            ::recv(client, chunk, sizeof chunk, 0);
            break;
        }
    }
}
