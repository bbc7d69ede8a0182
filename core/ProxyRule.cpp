#include "core/ProxyRule.h"

#include "text/PercentEscapes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool hasControlByte(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL count as control bytes; bytes of 0x80 and above do not.
        return byte < 0x20 || byte == 0x7f;
    });
}

// Only A to Z are changed, whatever the locale, so bytes of other code pages pass through
// unchanged.
std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only unreserved ASCII (letters, digits, "-", ".", "_", "~") is kept; the byte < 0x80
        // test keeps a locale's isalnum from letting high bytes through. Worked example: "a b@"
        // becomes "a%20b%40".
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out += c;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    return out;
}

bool isHostText(std::string_view host) {
    if (host.empty())
        return false;
    // A bracketed host must hold an IPv6 address that inet_pton accepts; "[]" is refused by the
    // size check.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        std::array<unsigned char, 16> bytes{};
        return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(),
                         bytes.data()) == 1;
    }
    // An unbracketed host is any run of ASCII letters, digits, "-", "." and "_"; it is not checked
    // further as a name.
    return std::ranges::all_of(host, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (std::isalnum(byte) != 0 && byte < 0x80) || c == '-' || c == '.' || c == '_';
    });
}

// The host of an address "scheme://[userinfo@]host[:port][/…]", without brackets, in
// lower case; empty when there is none.
std::string hostOfUrl(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    // Without "://" the whole text is taken as the authority.
    std::string_view rest = schemeEnd == std::string_view::npos ? url : url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (rest.starts_with("[")) {
        const std::size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string()
                                               : lowerAscii(rest.substr(1, close - 1));
    }
    return lowerAscii(rest.substr(0, rest.find(':')));
}

bool isSecureUrl(std::string_view url) {
    return lowerAscii(url.substr(0, 8)) == "https://";
}

// An IP address (v4 or v6) as bytes; nothing for a name.
std::optional<std::vector<unsigned char>> addressBytes(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    // An IPv4 address gives 4 bytes and an IPv6 address 16, so the two families never compare
    // equal.
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    return std::nullopt;
}

bool sameLeadingBits(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                     unsigned bits) {
    for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        // The mask keeps the top `take` bits of the byte: for take 3, 0xff << 5 is cut to 0xe0.
        // Once bits reaches 0 the rest is not compared, so a /0 prefix matches every address of
        // its family.
        const auto mask = static_cast<unsigned char>(0xff << (8 - take));
        if ((a[i] & mask) != (b[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

bool entryMatches(const std::string& host, std::string entry) {
    // "[::1]/128" becomes "::1/128", so a bracketed IPv6 entry may carry a prefix after the
    // bracket.
    if (entry.starts_with("[") && entry.find(']') != std::string::npos) {
        const std::size_t close = entry.find(']');
        entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    }
    const auto hostAddress = addressBytes(host);
    const std::size_t slash = entry.find('/');
    const std::string entryHost = entry.substr(0, slash);
    if (const auto entryAddress = addressBytes(entryHost)) {
        // An address entry matches only an address host of the same family, never a name.
        if (!hostAddress || hostAddress->size() != entryAddress->size())
            return false;
        unsigned bits = static_cast<unsigned>(entryAddress->size() * 8);
        if (slash != std::string::npos) {
            const std::string prefix = entry.substr(slash + 1);
            // A prefix must be one to three digits; anything else makes the entry match nothing. A
            // prefix wider than the address is cut to its width, so "/40" on IPv4 counts as "/32".
            if (prefix.empty() || prefix.size() > 3 ||
                prefix.find_first_not_of("0123456789") != std::string::npos)
                return false;
            bits = std::min(bits, static_cast<unsigned>(std::atoi(prefix.c_str())));
        }
        return sameLeadingBits(*hostAddress, *entryAddress, bits);
    }
    std::string name = entry;
    // Leading dots are dropped, so ".example.com" and "example.com" behave alike; an entry made
    // only of dots matches nothing.
    while (name.starts_with("."))
        name.erase(0, 1);
    if (name.empty())
        return false;
    // The host matches the name itself or a name below it: "a.example.com" matches "example.com",
    // but "badexample.com" does not, since the byte before the name must be a dot.
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

// The only names ofThisProcess reads; for plain http, chosenFor looks at the lower-case http_proxy
// only.
constexpr const char* proxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

} // namespace

std::string ProxyServer::url() const {
    std::string text = "http://";
    // With no user the address has no user part; an empty password drops its colon as well.
    if (!user.empty())
        text +=
            percentEncoded(user) + (password.empty() ? "" : ":" + percentEncoded(password)) + "@";
    return text + hostPort();
}

ParsedProxy parseProxy(std::string_view text) {
    const auto refused = [](ProxyProblem problem) { return ParsedProxy{std::nullopt, problem}; };
    // Control bytes or a blank anywhere refuse the whole text before any other check.
    if (hasControlByte(text) || text.find(' ') != std::string_view::npos)
        return refused(ProxyProblem::malformed);
    // A text without "://" is read as host and port; an explicit scheme must be http in any case.
    if (const std::size_t schemeEnd = text.find("://"); schemeEnd != std::string_view::npos) {
        if (lowerAscii(text.substr(0, schemeEnd)) != "http")
            return refused(ProxyProblem::unsupportedScheme);
        text.remove_prefix(schemeEnd + 3);
    }
    // A single "/" after the port is allowed, as curl allows it; anything more is a path.
    if (text.ends_with("/"))
        text.remove_suffix(1);
    if (text.find_first_of("/?#") != std::string_view::npos)
        return refused(ProxyProblem::malformed);
    ProxyServer server;
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = text.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        const auto user = percentDecoded(userInfo.substr(0, colon));
        const auto password = colon == std::string_view::npos
                                  ? std::optional<std::string>("")
                                  : percentDecoded(userInfo.substr(colon + 1));
        if (!user || !password || user->empty())
            return refused(ProxyProblem::malformed);
        server.user = *user;
        server.password = *password;
        text.remove_prefix(at + 1);
    }
    // For a bracketed host the port's colon is looked for only from the closing bracket on, so the
    // colons inside an IPv6 address are not taken for it; an unclosed bracket is refused.
    const std::size_t bracketEnd = text.starts_with("[") ? text.find(']') : 0;
    if (bracketEnd == std::string_view::npos)
        return refused(ProxyProblem::malformed);
    const std::size_t colon = text.find(':', bracketEnd);
    // The host is kept with its brackets, as isHostText accepts them.
    server.host = std::string(text.substr(0, colon));
    if (!isHostText(server.host))
        return refused(ProxyProblem::malformed);
    // A missing port and a bare trailing colon both count as noPort; a non-numeric port counts as
    // malformed.
    if (colon == std::string_view::npos || colon + 1 == text.size())
        return refused(ProxyProblem::noPort);
    const std::string_view port = text.substr(colon + 1);
    // Five digits at most keep atoi within range; 0 and values above 65535 are refused after it.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return refused(ProxyProblem::malformed);
    server.port = std::atoi(std::string(port).c_str());
    if (server.port < 1 || server.port > 65535)
        return refused(ProxyProblem::malformed);
    return {server, ProxyProblem::none};
}

ProxyEnvironment ProxyEnvironment::ofThisProcess() {
    ProxyEnvironment environment;
    for (const char* name : proxyVariables) {
        const char* value = std::getenv(name);
        // Empty variables are left out, as if they were not set.
        if (value != nullptr && *value != '\0')
            environment.values.emplace(name, value);
    }
    return environment;
}

std::optional<std::string> ProxyEnvironment::value(std::string_view name) const {
    const auto found = values.find(name);
    // An empty value counts as absent here as well.
    if (found == values.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

ProxyRule::ProxyRule(std::optional<std::string> option, std::string setting,
                     ProxyEnvironment environment)
    : option_(std::move(option)), setting_(std::move(setting)),
      environment_(std::move(environment)) {}

std::optional<ProxyRule::Chosen> ProxyRule::chosenFor(bool secure) const {
    // A given but empty --proxy option means no proxy at all, and neither the setting nor the
    // environment is consulted.
    if (option_) {
        if (option_->empty())
            return std::nullopt;
        return Chosen{ProxySource::option, "--proxy", *option_};
    }
    if (!setting_.empty())
        return Chosen{ProxySource::setting, "proxy", setting_};
    // For https the lower-case variable is tried before the upper-case one, then all_proxy; plain
    // http has no upper-case HTTP_PROXY in its list.
    const std::vector<const char*> names =
        secure ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
               : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
    for (const char* name : names) {
        if (const auto value = environment_.value(name))
            return Chosen{ProxySource::environment, name, *value};
    }
    return std::nullopt;
}

bool ProxyRule::bypassed(std::string_view host) const {
    // A non-empty no_proxy wins over NO_PROXY; when neither is set, nothing is bypassed.
    const auto list = environment_.value("no_proxy") ? environment_.value("no_proxy")
                                                     : environment_.value("NO_PROXY");
    return list && matchesNoProxy(host, *list);
}

std::optional<ProxyRuleProblem> ProxyRule::problem() const {
    // The http choice is checked first, then the https one; the first text that cannot be parsed
    // is reported, and nothing is reported when neither applies.
    for (bool secure : {false, true}) {
        const auto chosen = chosenFor(secure);
        if (!chosen)
            continue;
        const ParsedProxy parsed = parseProxy(chosen->text);
        if (parsed.problem != ProxyProblem::none)
            return ProxyRuleProblem{chosen->source, chosen->name, parsed.problem};
    }
    return std::nullopt;
}

std::optional<ProxyServer> ProxyRule::proxyFor(std::string_view url) const {
    const auto chosen = chosenFor(isSecureUrl(url));
    // No proxy applies when no source is chosen or the host is on the no_proxy list.
    if (!chosen || bypassed(hostOfUrl(url)))
        return std::nullopt;
    // An unparsable text gives no server here, unlike proxyUrlFor.
    return parseProxy(chosen->text).server;
}

std::string ProxyRule::proxyUrlFor(std::string_view url) const {
    const auto chosen = chosenFor(isSecureUrl(url));
    if (!chosen || bypassed(hostOfUrl(url)))
        return {};
    // An unusable proxy is handed on as it stands, so that the request fails on it
    // instead of going direct.
    const auto server = parseProxy(chosen->text).server;
    return server ? server->url() : chosen->text;
}

bool matchesNoProxy(std::string_view host, std::string_view list) {
    std::string lowerHost = lowerAscii(host);
    // "[::1]" is compared as "::1", and trailing dots are dropped, so "example.com." matches an
    // entry for "example.com".
    if (lowerHost.starts_with("[") && lowerHost.ends_with("]"))
        lowerHost = lowerHost.substr(1, lowerHost.size() - 2);
    while (lowerHost.ends_with("."))
        lowerHost.pop_back();
    const std::string entries = lowerAscii(list);
    const std::size_t first = entries.find_first_not_of(" \t");
    const std::size_t last = entries.find_last_not_of(" \t");
    // A list that is only "*", blanks around it aside, bypasses every host; a "*" among other
    // entries is compared as a name.
    if (first != std::string::npos && entries.substr(first, last - first + 1) == "*")
        return true;
    std::size_t at = 0;
    while (at < entries.size()) {
        // Entries are split at commas, blanks and tabs; the empty entry that "a, b" leaves between
        // the comma and the blank is skipped.
        const std::size_t end = entries.find_first_of(", \t", at);
        const std::string entry =
            entries.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!entry.empty() && entryMatches(lowerHost, entry))
            return true;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return false;
}
