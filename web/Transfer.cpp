#include "web/Transfer.h"

#include "text/PercentEscapes.h"
#include "web/UrlUtils.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace web_detail {

namespace {

const std::string defaultSessionAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; 2Pac; .NET CLR 2.0.50727; .NET CLR "
    "3.0.04506.648; .NET CLR 3.5.21022)";

constexpr int largestPort = 65535;

// ---- Small text helpers -------------------------------------------------------------

bool startsWithAnyCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           textSearch(text.substr(0, prefix.size()), prefix, 1, true) == 1;
}

bool isSecure(std::string_view url) {
    return textLowerCase(textFirstBytes(url, 5)) == "https";
}

// Control bytes would end a request line or a header line early and let a text from
// elsewhere add lines of its own. A tab is allowed inside header values.
bool hasControlByte(std::string_view text, bool tabAllowed = false) {
    for (char byte : text) {
        const auto value = static_cast<unsigned char>(byte);
        if ((value < 0x20 && !(tabAllowed && byte == '\t')) || value == 0x7F)
            return true;
    }
    return false;
}

std::vector<std::string> splitLines(std::string_view block) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = block.find("\r\n", start);
        lines.emplace_back(block.substr(start, end - start));
        if (end == std::string_view::npos)
            return lines;
        start = end + 2;
    }
}

std::string headerName(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string() : textLowerCase(line.substr(0, colon));
}

// ---- The session agent ------------------------------------------------------

// The value of the caller's User-Agent line (letter case ignored) up to the end of that
// line, or the default agent when the block has none. The line itself is sent as it is.
std::string sessionAgent(const std::string& headers) {
    constexpr std::string_view marker = "User-Agent:";
    const int at = textSearch(headers, marker, 1, true);
    if (at < 0)
        return defaultSessionAgent;
    const std::size_t valueStart = static_cast<std::size_t>(at) - 1 + marker.size();
    const std::size_t lineEnd = headers.find("\r\n", valueStart);
    return trimBlanks(std::string_view(headers).substr(valueStart, lineEnd - valueStart));
}

// ---- The completed header block ---------------------------------------------

std::string completeHeaderBlock(std::string block, const std::string& url,
                                const std::string& cookies) {
    if (textSearch(block, "Referer:") < 0)
        block += (block.empty() ? "Referer: " : "\r\nReferer: ") + url;
    if (textSearch(block, "Accept:") < 0)
        block += "\r\nAccept: */*";
    if (textSearch(block, "Accept-Language:") < 0)
        block += "\r\nAccept-Language: zh-cn";
    if (textSearch(block, "Content-Type:") < 0)
        block += "\r\nContent-Type: application/x-www-form-urlencoded";
    if (!cookies.empty())
        block += "\r\nCookie: " + cookies;
    return block;
}

// Header lines sent to another host after a redirect lose the caller's credentials.
std::string withoutCredentials(const std::string& block) {
    std::string kept;
    for (const std::string& line : splitLines(block)) {
        const std::string name = headerName(line);
        if (name == "cookie" || name == "authorization")
            continue;
        kept += kept.empty() ? line : "\r\n" + line;
    }
    return kept;
}

// ---- Where one exchange goes --------------------------------------------------------

bool isHostName(std::string_view host) {
    if (host.empty())
        return false;
    for (char byte : host) {
        const bool allowed = (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                             byte == '-' || byte == '.' || byte == '_';
        if (!allowed)
            return false;
    }
    return true;
}

struct Endpoint {
    std::string host;
    int port = 0;
};

// Host and port of an address; a port of 0 (none written) means the scheme's default.
std::optional<Endpoint> endpointOf(std::string_view address, int defaultPort) {
    Endpoint endpoint{urlHost(address), urlPort(address)};
    if (endpoint.port == 0)
        endpoint.port = defaultPort;
    if (!isHostName(endpoint.host) || endpoint.port > largestPort)
        return std::nullopt;
    return endpoint;
}

// ---- The proxy ----------------------------------------------------------------------

struct ProxyParts {
    Endpoint server;
    std::string user;
    std::string password;
};

// "http://[user:password@]host:port" or "host:port"; nothing for another scheme, a path
// or a bad escape.
std::optional<ProxyParts> proxyPartsOf(std::string_view proxy) {
    if (startsWithAnyCase(proxy, "http://"))
        proxy.remove_prefix(7);
    else if (proxy.find("://") != std::string_view::npos)
        return std::nullopt;
    if (proxy.ends_with("/"))
        proxy.remove_suffix(1);
    ProxyParts parts;
    if (const std::size_t at = proxy.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = proxy.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        const auto user = percentDecoded(userInfo.substr(0, colon));
        const auto password = percentDecoded(
            colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1));
        if (!user || !password)
            return std::nullopt;
        parts.user = *user;
        parts.password = *password;
        proxy.remove_prefix(at + 1);
    }
    if (proxy.find_first_of("/?#@") != std::string_view::npos)
        return std::nullopt;
    const auto server = endpointOf(proxy, 80);
    if (!server)
        return std::nullopt;
    parts.server = *server;
    return parts;
}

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

// ---- Setting up a hop ---------------------------------------------------------------

void appendHeader(CurlList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
        list.release();
        list.reset(grown);
    }
}

bool hasHostLine(const std::string& block) {
    return std::ranges::any_of(splitLines(block),
                               [](const std::string& line) { return headerName(line) == "host"; });
}

// The caller's lines go out as they stand. A line with a blank value is written
// "Name;", libcurl's form for an empty header ("Name:" alone would remove the header).
// The closing entries with nothing after the colon stop libcurl from adding Expect,
// Accept and Content-Type lines of its own.
CurlList curlHeaderList(const std::string& block, const std::string& proxyHostLine,
                        const std::string& proxyAuthorization) {
    CurlList list;
    if (!proxyHostLine.empty() && !hasHostLine(block))
        appendHeader(list, proxyHostLine);
    if (!proxyAuthorization.empty())
        appendHeader(list, proxyAuthorization);
    for (const std::string& line : splitLines(block)) {
        if (line.empty() || hasControlByte(line, true))
            continue;
        const std::string name = headerName(line);
        if (!name.empty() && trimBlanks(line.substr(name.size() + 1)).empty())
            appendHeader(list, line.substr(0, name.size()) + ";");
        else
            appendHeader(list, line);
    }
    for (const char* suppressed : {"Expect:", "Accept:", "Content-Type:"})
        appendHeader(list, suppressed);
    return list;
}

// Each status line starts a new reply (an interim 1xx reply is followed by the final
// one), so the block kept is that of the last reply. Line ends become "\r\n" whatever
// the server sent; trailer lines after the head are not part of it.
size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    exchange.noteActivity();
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        exchange.headerBlock.clear();
        exchange.body.clear();
        exchange.headComplete = false;
    }
    if (exchange.headComplete)
        return length;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    exchange.headerBlock.append(line);
    exchange.headerBlock += "\r\n";
    exchange.headComplete = line.empty();
    return length;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    exchange.noteActivity();
    if (length > exchange.maxBodyBytes - exchange.body.size()) {
        exchange.bodyTooLarge = true;
        return 0; // ends the transfer with a write error
    }
    exchange.body.insert(exchange.body.end(), data, data + length);
    return length;
}

// Bytes moving either way count as activity for the stall watch (an upload has no
// callback of its own).
int onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& exchange = *static_cast<Exchange*>(context);
    if (down != exchange.lastDown || up != exchange.lastUp) {
        exchange.lastDown = down;
        exchange.lastUp = up;
        exchange.noteActivity();
    }
    return 0;
}

template <typename Value> void setOption(CURL* handle, CURLoption option, Value value) {
    curl_easy_setopt(handle, option, value);
}

FetchError errorOf(CURLcode code, const Exchange& exchange) {
    switch (code) {
    case CURLE_OK:
        // libcurl takes a connection closed in the middle of the head for the end of
        // a reply without body.
        return exchange.headComplete ? FetchError::none : FetchError::noReply;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return FetchError::cannotResolve;
    case CURLE_COULDNT_CONNECT:
        return FetchError::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return FetchError::timedOut;
    case CURLE_FILESIZE_EXCEEDED:
        return FetchError::bodyTooLarge;
    case CURLE_WRITE_ERROR:
        return exchange.bodyTooLarge ? FetchError::bodyTooLarge : FetchError::otherFailure;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return FetchError::tlsFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // an HTTP/0.9 reply: no status line
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
        return exchange.headComplete ? FetchError::cutShort : FetchError::noReply;
    default:
        return FetchError::otherFailure;
    }
}

// ---- Redirects ----------------------------------------------------------------------

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> redirectLocation(const std::string& headerBlock) {
    for (const std::string& line : splitLines(headerBlock)) {
        if (headerName(line) == "location") {
            std::string target = textAfterColon(line);
            if (!target.empty())
                return target;
        }
    }
    return std::nullopt;
}

// "scheme:" at the start of a reference: letters, digits, "+", "-" or "." before a colon
// that comes before any "/", "?" or "#".
bool hasScheme(std::string_view reference) {
    const std::size_t colon = reference.find(':');
    if (colon == std::string_view::npos || colon == 0 || reference.find_first_of("/?#") < colon)
        return false;
    return true;
}

// The address a Location value points to, resolved against the address of the request;
// none for a scheme other than HTTP and HTTPS.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    if (startsWithAnyCase(location, "http://") || startsWithAnyCase(location, "https://"))
        return location;
    if (hasScheme(location))
        return std::nullopt;
    const std::string scheme = isSecure(base) ? "https:" : "http:";
    if (location.starts_with("//"))
        return scheme + location;
    const std::string origin = scheme + "//" + urlHost(base, true);
    if (location.starts_with("/"))
        return origin + location;
    std::string basePath = urlPath(base);
    basePath = basePath.substr(0, basePath.find_first_of("?#"));
    if (location.starts_with("?"))
        return origin + basePath + location;
    return origin + basePath.substr(0, basePath.rfind('/') + 1) + location;
}

// The name=value items of the Set-Cookie lines, each "; "-terminated but the last.
std::string setCookieItems(const std::string& headerBlock) {
    std::string items;
    for (const std::string& line : splitLines(headerBlock)) {
        if (line.find("Set-Cookie") != std::string::npos)
            items += trimBlanks(textBetweenAnyCase(line, "Set-Cookie:", ";")) + "; ";
    }
    if (!items.empty())
        items.resize(items.size() - 2);
    return items;
}

} // namespace

std::optional<std::string> locationTarget(std::string_view headerBlock) {
    std::optional<std::string> target;
    for (const std::string& line : splitLines(headerBlock)) {
        if (line.find("Location:") != std::string::npos)
            target = textAfterColon(line);
    }
    return target;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- Transfer -----------------------------------------------------------------------

// What libcurl connects to and the request target it sends. The target is handed over
// whole, so that the path goes out exactly as the caller wrote it (libcurl's own URL
// handling would escape bytes of 0x80 and above and drop the fragment). A plain-HTTP
// request through a proxy is sent to the proxy in absolute form.
std::optional<Transfer::Target> Transfer::targetOf(const std::string& url,
                                                   const std::string& proxy) {
    if (hasControlByte(url) || hasControlByte(proxy))
        return std::nullopt;
    const bool secure = isSecure(url);
    const auto server = endpointOf(url, secure ? 443 : 80);
    if (!server)
        return std::nullopt;
    const std::string scheme = secure ? "https://" : "http://";
    const std::string hostPort = server->host + ":" + std::to_string(server->port);
    Target target;
    target.origin = scheme + hostPort;
    target.connectUrl = target.origin + "/";
    target.requestTarget = urlPath(url);
    if (proxy.empty())
        return target;
    const auto parts = proxyPartsOf(proxy);
    if (!parts)
        return std::nullopt;
    const std::string proxyAddress =
        "http://" + parts->server.host + ":" + std::to_string(parts->server.port);
    target.proxyUser = parts->user;
    target.proxyPassword = parts->password;
    if (secure) {
        // libcurl opens the tunnel with CONNECT and speaks TLS to the server through it.
        target.tunnelProxy = proxyAddress;
        return target;
    }
    const std::string hostField = server->port == 80 ? server->host : hostPort;
    target.connectUrl = proxyAddress + "/";
    target.requestTarget = "http://" + hostField + urlPath(url);
    target.hostLine = "Host: " + hostField;
    if (!parts->user.empty())
        target.proxyAuthorization =
            "Proxy-Authorization: Basic " + base64(parts->user + ":" + parts->password);
    return target;
}

Transfer::Transfer(const HttpRequest& request) {
    reply_.cookies = request.cookies;
    const std::optional<Target> first = targetOf(request.url, request.proxy);
    if (!first) {
        reply_.error = FetchError::badAddress;
        done_ = true;
        return;
    }
    initialiseCurlOnce();
    limits_ = webLimits();
    if (request.maxBodyBytes != 0)
        limits_.maxBodyBytes = std::min(limits_.maxBodyBytes, request.maxBodyBytes);
    proxy_ = request.proxy;
    agent_ = sessionAgent(request.headers);
    requestCookies_ = request.cookies;
    reply_.sentHeaders = completeHeaderBlock(request.headers, request.url, request.cookies);
    sentBlock_ = reply_.sentHeaders;
    if (request.method != 0)
        body_ = request.body;
    noRedirect_ = request.noRedirect;
    url_ = request.url;
    post_ = request.method == 1;
    sendBody_ = request.method != 0;
    target_ = *first;
    firstOrigin_ = first->origin;
    if (request.timeLimit.count() > 0)
        deadline_ = Clock::now() + request.timeLimit;
}

CURL* Transfer::startHop() {
    if (done_)
        return nullptr;
    handle_.reset(curl_easy_init());
    if (!handle_) {
        finish(FetchError::otherFailure);
        return nullptr;
    }
    CURL* curl = handle_.get();
    exchange_ = Exchange{};
    exchange_.maxBodyBytes = limits_.maxBodyBytes;
    headerList_ = curlHeaderList(sentBlock_, target_.hostLine, target_.proxyAuthorization);
    static const char emptyBody[] = "";
    const auto fileSizeCap = static_cast<curl_off_t>(
        std::min<std::size_t>(limits_.maxBodyBytes, std::numeric_limits<curl_off_t>::max()));

    setOption(curl, CURLOPT_PRIVATE, static_cast<void*>(this));
    setOption(curl, CURLOPT_URL, target_.connectUrl.c_str());
    setOption(curl, CURLOPT_REQUEST_TARGET, target_.requestTarget.c_str());
    // Always set, so that libcurl never takes a proxy from the environment: the caller
    // has decided. A plain-HTTP request through a proxy connects to it as to a server.
    setOption(curl, CURLOPT_PROXY, target_.tunnelProxy.c_str());
    if (!target_.tunnelProxy.empty()) {
        setOption(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
        setOption(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (!target_.proxyUser.empty()) {
            setOption(curl, CURLOPT_PROXYUSERNAME, target_.proxyUser.c_str());
            setOption(curl, CURLOPT_PROXYPASSWORD, target_.proxyPassword.c_str());
            setOption(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    setOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setOption(curl, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(curl, CURLOPT_NOSIGNAL, 1L);
    setOption(curl, CURLOPT_USERAGENT, agent_.c_str()); // only used when no line has one
    setOption(curl, CURLOPT_HTTPHEADER, headerList_.get());
    setOption(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
    setOption(curl, CURLOPT_MAXFILESIZE_LARGE, fileSizeCap);
    setOption(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
    setOption(curl, CURLOPT_HEADERDATA, &exchange_);
    setOption(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);
    setOption(curl, CURLOPT_WRITEDATA, &exchange_);
    setOption(curl, CURLOPT_NOPROGRESS, 0L);
    setOption(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    setOption(curl, CURLOPT_XFERINFODATA, &exchange_);
    if (sendBody_) {
        const char* data = body_.empty() ? emptyBody : body_.data();
        setOption(curl, CURLOPT_POSTFIELDS, data);
        setOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        if (!post_)
            setOption(curl, CURLOPT_CUSTOMREQUEST, "GET");
    } else {
        setOption(curl, CURLOPT_HTTPGET, 1L);
    }
    return curl;
}

bool Transfer::stalled(Clock::time_point now) const {
    return !done_ && handle_ &&
           (now - exchange_.lastActivity > limits_.stallTimeout || (deadline_ && now > *deadline_));
}

void Transfer::abandon(FetchError error) {
    if (done_)
        return;
    if (handle_)
        curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &reply_.status);
    reply_.headerBlock = std::move(exchange_.headerBlock);
    finish(error);
}

void Transfer::finishHop(CURLcode code) {
    if (done_ || !handle_)
        return;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &reply_.status);
    reply_.headerBlock = std::move(exchange_.headerBlock);
    const FetchError error = proxyError(code).value_or(errorOf(code, exchange_));
    if (error != FetchError::none) {
        finish(error);
        return;
    }
    if (noRedirect_ || !isRedirectStatus(reply_.status)) {
        reply_.body = std::move(exchange_.body);
        finish(FetchError::none);
        return;
    }
    const auto location = redirectLocation(reply_.headerBlock);
    const auto next = location ? resolveLocation(url_, *location) : std::nullopt;
    const auto nextTarget = next ? targetOf(*next, proxy_) : std::nullopt;
    if (!nextTarget) {
        // A redirect that cannot be followed is the final reply.
        reply_.body = std::move(exchange_.body);
        finish(FetchError::none);
        return;
    }
    if (redirects_ == limits_.maxRedirects) {
        finish(FetchError::tooManyRedirects);
        return;
    }
    ++redirects_;
    if (reply_.status == 301 || reply_.status == 302 || reply_.status == 303)
        post_ = sendBody_ = false;
    url_ = *next;
    if (nextTarget->origin != firstOrigin_)
        sentBlock_ = withoutCredentials(sentBlock_);
    target_ = *nextTarget;
    handle_.reset();
    headerList_.reset();
}

// What went wrong with the proxy of the hop, if anything: it could not be reached, or
// it refused the credentials: a 407, to the CONNECT of a tunnel or to a plain request;
// also a 401 when credentials went to the proxy (tinyproxy answers wrong ones so, and
// the course service asks for none). When a proxy is in use, the connection that
// could not be made is the one to the proxy (a server the proxy cannot reach gives a
// reply of the proxy's instead).
std::optional<FetchError> Transfer::proxyError(CURLcode code) const {
    if (proxy_.empty())
        return std::nullopt;
    long connectStatus = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    const bool credentialsSent = !target_.proxyUser.empty();
    const auto refusal = [&](long status) {
        return status == 407 || (status == 401 && credentialsSent);
    };
    if (refusal(connectStatus) || (target_.tunnelProxy.empty() && refusal(reply_.status)))
        return FetchError::proxyRefused;
    if (connectStatus != 0)
        return std::nullopt;
    const bool plainThroughProxy = target_.tunnelProxy.empty();
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
        (plainThroughProxy && code == CURLE_COULDNT_RESOLVE_HOST))
        return FetchError::proxyUnreachable;
    return std::nullopt;
}

void Transfer::finish(FetchError error) {
    handle_.reset();
    headerList_.reset();
    exchange_ = Exchange{};
    reply_.error = error;
    if (error != FetchError::none)
        reply_.body.clear();
    reply_.location = locationTarget(reply_.headerBlock).value_or(std::string());
    reply_.replyCookies = setCookieItems(reply_.headerBlock);
    reply_.cookies = requestCookies_;
    mergeCookies(reply_.cookies, reply_.replyCookies);
    done_ = true;
}

} // namespace web_detail
