/*
 * Parses a task's proxy address into a host, a port and decoded credentials. When asked, it probes
 * the proxy with one real request to tell whether a failed transfer was the proxy's doing. The
 * probe connects with non-blocking sockets and sends a CONNECT for an https target, or a one-byte
 * ranged GET otherwise. It reads only the status line and maps 407, a 401 sent with credentials
 * and a tunnelled 403 to a refusal. Each wait for the network is bounded by probeTimeoutMs, and
 * the socket is closed before the status is interpreted.
 */
#include "engine/TaskProxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>

namespace {

// Bounds each wait for connect and send, and the whole read of the answer; the address lookup does
// not use it.
constexpr int probeTimeoutMs = 3000;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Example: "p%40ss" gives "p@ss". A '%' without two hex digits after it, as in "a%4" or "%zz",
// makes the whole text invalid rather than being kept as it is.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // i + 2 must be a valid index, so a '%' among the last two characters fails.
        if (i + 2 >= text.size() || hexDigit(text[i + 1]) < 0 || hexDigit(text[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
        i += 2;
    }
    return out;
}

bool isHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// This is base64 with '=' padding, as Basic proxy authorization uses it. Example: two input bytes
// give three characters and then one '='; a third byte would fill the last character instead.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto byteAt = [&](std::size_t k) {
            return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
        };
        const unsigned group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

// A connected socket to the proxy, or -1 when no connection can be made in time.
int connectTo(const TaskProxy& proxy) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(proxy.host.c_str(), std::to_string(proxy.port).c_str(), &hints, &found) != 0)
        return -1;
    int connected = -1;
    // Tries each resolved address in turn until one connects. An address that fails closes its
    // socket, and the loop moves on.
    for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                at->ai_protocol);
        if (fd < 0)
            continue;
        // A non-blocking connect usually returns EINPROGRESS. poll then waits until the socket is
        // writable, and SO_ERROR tells whether the connection really succeeded.
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            continue;
        }
        pollfd wait{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&wait, 1, probeTimeoutMs) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

// The status of the proxy's answer to `request`, 0 when none comes in time.
int statusOfAnswer(int fd, const std::string& request) {
    std::size_t sent = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(probeTimeoutMs);
    while (sent < request.size()) {
        pollfd wait{fd, POLLOUT, 0};
        // The read deadline was fixed before sending, so time spent sending counts against it.
        // Each wait for writability has its own full timeout.
        if (::poll(&wait, 1, probeTimeoutMs) != 1)
            return 0;
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return 0;
        sent += static_cast<std::size_t>(n);
    }
    std::string head;
    // Reads until the status line's CRLF appears or 4096 bytes have arrived. A closed connection
    // ends the loop with what was read.
    while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) != 1)
            return 0;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Example: in "HTTP/1.1 407 Proxy..." the status starts at offset 9, and atoi reads 407 there.
    // A head shorter than 12 bytes cannot hold a three-digit status.
    if (!head.starts_with("HTTP/1.") || head.size() < 12)
        return 0;
    return std::atoi(head.c_str() + 9);
}

// "host:port" of an address, for a CONNECT.
std::string authorityOf(const std::string& url) {
    const std::size_t start = url.find("://");
    std::string rest = start == std::string::npos ? url : url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos)
        rest.erase(0, at + 1);
    if (rest.find(':', rest.rfind(']') == std::string::npos ? 0 : rest.rfind(']')) ==
        std::string::npos)
        rest += url.starts_with("https") ? ":443" : ":80";
    return rest;
}

} // namespace

std::optional<TaskProxy> taskProxyOf(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return std::nullopt;
    url.remove_prefix(scheme.size());
    // One trailing slash is allowed. Any other path leaves a '/' in the host or the port and fails
    // their checks below.
    if (url.ends_with("/"))
        url.remove_suffix(1);
    TaskProxy proxy;
    // The last '@' ends the user info, so an unescaped '@' in the password still parses. The user
    // ends at the first ':'.
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = url.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        const auto user = percentDecoded(userInfo.substr(0, colon));
        const auto password = percentDecoded(
            colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1));
        // A user is required once an '@' is present, but the password may be empty or missing.
        if (!user || !password || user->empty())
            return std::nullopt;
        proxy.user = *user;
        proxy.password = *password;
        url.remove_prefix(at + 1);
    }
    const std::size_t colon = url.rfind(':');
    // The last ':' separates the port. An empty host, an empty port or a port longer than five
    // characters is refused before conversion.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size() ||
        colon + 6 < url.size())
        return std::nullopt;
    const std::string_view host = url.substr(0, colon);
    const std::string_view port = url.substr(colon + 1);
    // The host may hold only letters, digits, '-', '.' and '_', so bracketed addresses are
    // refused.
    if (!std::all_of(host.begin(), host.end(), isHostByte) ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    proxy.host = std::string(host);
    proxy.port = std::atoi(std::string(port).c_str());
    if (proxy.port < 1 || proxy.port > 65535)
        return std::nullopt;
    // Decoding can produce control bytes such as CR or LF, which would break the header line the
    // credentials are later written into, so such a proxy is refused.
    for (const std::string& text : {proxy.user, proxy.password}) {
        if (std::any_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return std::nullopt;
    }
    return proxy;
}

DlengineFailure proxyFailure(const TaskProxy& proxy, const std::string& url) {
    // An unreachable proxy is reported without anything being sent.
    const int fd = connectTo(proxy);
    if (fd < 0)
        return DLENGINE_FAILURE_PROXY_UNREACHABLE;
    const bool secure = url.starts_with("https:");
    const std::string credentials =
        proxy.user.empty()
            ? std::string()
            : "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
    // Only the first byte: nothing of the file is fetched.
    const std::string request =
        secure ? "CONNECT " + authorityOf(url) + " HTTP/1.1\r\nHost: " + authorityOf(url) + "\r\n" +
                     credentials + "\r\n"
               : "GET " + url + " HTTP/1.1\r\nHost: " + authorityOf(url) +
                     "\r\nRange: bytes=0-0\r\n" + credentials + "Connection: close\r\n\r\n";
    // Over https only the tunnel is asked for, so any answer is the proxy's own. Over plain http
    // the GET names the full URL, as a request to a proxy does, and Connection: close asks for the
    // socket to be closed after the answer.
    const int status = statusOfAnswer(fd, request);
    ::close(fd);
    // A 401 counts only when credentials were sent. Any status not matched here, including 0 when
    // no answer came in time, leaves the proxy unblamed.
    if (status == 407 || (!proxy.user.empty() && status == 401))
        return DLENGINE_FAILURE_PROXY_REFUSED;
    // Through a tunnel, a 403 can only be the proxy's.
    if (secure && status == 403)
        return DLENGINE_FAILURE_PROXY_REFUSED;
    return DLENGINE_FAILURE_NONE;
}
