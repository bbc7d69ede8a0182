#pragma once
// Which proxy, if any, a request to an address goes through: the course service calls
// and the downloads follow this one rule, so that the two kinds of request never take
// different roads. The first that applies wins:
//   1. the programs' option --proxy URL (an empty URL: direct, whatever else is set);
//   2. the window's setting (empty: not set);
//   3. the environment as curl reads it: http_proxy (lower case only) for http
//      addresses, https_proxy or HTTPS_PROXY for https ones, then all_proxy or ALL_PROXY;
//   4. direct.
// no_proxy (or NO_PROXY) then sends the hosts it names direct, whichever proxy was
// chosen, with curl's matching rules.
//
// A proxy is "http://[user:password@]host:port" (user and password percent-encoded; the
// scheme may be left out, as curl allows). One without a port, with another scheme
// (socks5://, https://, …) or otherwise unusable is a usage error of its source: the
// programs refuse to start a run with it rather than send some requests direct.

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct ProxyServer {
    std::string host; // a name, an IPv4 address or a bracketed IPv6 address
    int port = 0;
    std::string user;     // decoded
    std::string password; // decoded

    // "host:port": what messages name. Never the user or the password.
    std::string hostPort() const { return host + ":" + std::to_string(port); }
    // "http://[user:password@]host:port", user and password percent-encoded: what the
    // requests and the engine are given.
    std::string url() const;
    bool operator==(const ProxyServer&) const = default;
};

enum class ProxyProblem {
    none,
    unsupportedScheme, // a scheme other than http://
    noPort,
    malformed, // no host, a port out of range, a path, a bad escape, a control byte
};

struct ParsedProxy {
    std::optional<ProxyServer> server; // set when `problem` is none
    ProxyProblem problem = ProxyProblem::none;
};

ParsedProxy parseProxy(std::string_view text);

// Where a proxy of the rule came from, for messages that name it.
enum class ProxySource { option, setting, environment };

struct ProxyRuleProblem {
    ProxySource source;
    std::string name; // "--proxy", the setting's key, or the environment variable's name
    ProxyProblem problem;
};

// The proxy variables of an environment (the seven that curl reads), taken once.
struct ProxyEnvironment {
    std::map<std::string, std::string, std::less<>> values; // set and not empty

    static ProxyEnvironment ofThisProcess();
    std::optional<std::string> value(std::string_view name) const;
};

class ProxyRule {
public:
    // Direct for every address.
    ProxyRule() = default;
    // option: nothing when --proxy was not given; setting: empty when not set.
    ProxyRule(std::optional<std::string> option, std::string setting, ProxyEnvironment environment);

    // The first proxy the rule could choose for http or https addresses that cannot be
    // used, or nothing when every one can.
    std::optional<ProxyRuleProblem> problem() const;
    // The proxy for a request to `url`; nothing for a direct connection (and for an
    // unusable proxy, which problem() names: callers refuse to start with one).
    std::optional<ProxyServer> proxyFor(std::string_view url) const;
    // The same as the text the requests and the engine take: its url(), or "" for direct.
    // An unusable proxy comes as it was written, so that what is given it fails rather
    // than goes direct.
    std::string proxyUrlFor(std::string_view url) const;

private:
    struct Chosen {
        ProxySource source;
        std::string name;
        std::string text;
    };
    std::optional<Chosen> chosenFor(bool secure) const;
    bool bypassed(std::string_view host) const;

    std::optional<std::string> option_;
    std::string setting_;
    ProxyEnvironment environment_;
};

// Whether `host` (a name or address, without port or brackets) matches the no_proxy list
// `list` as curl matches it: "*" alone matches every host; otherwise the entries,
// separated by commas or blanks, each match the host itself and, for a name, every name
// below it (a leading "." is the same); an IP address entry may carry a /prefix length.
// Letter case does not count.
bool matchesNoProxy(std::string_view host, std::string_view list);
