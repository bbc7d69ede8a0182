#include "core/ProxyRule.h"

#include <gtest/gtest.h>

namespace {

ProxyEnvironment environment(std::map<std::string, std::string, std::less<>> values) {
    return ProxyEnvironment{std::move(values)};
}

TEST(ParseProxy, TakesHttpProxiesAndRefusesTheRest) {
    struct Case {
        const char* text;
        ProxyProblem problem;
        const char* hostPort;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3128", ProxyProblem::none, "127.0.0.1:3128", "", ""},
        {"HTTP://proxy.example:8080/", ProxyProblem::none, "proxy.example:8080", "", ""},
        {"proxy.example:8080", ProxyProblem::none, "proxy.example:8080", "", ""},
        {"http://al%20ice:p%40ss%3Aw@[::1]:3128", ProxyProblem::none, "[::1]:3128", "al ice",
         "p@ss:w"},
        {"http://bob@h:1", ProxyProblem::none, "h:1", "bob", ""},
        {"http://127.0.0.1", ProxyProblem::noPort, "", "", ""},
        {"http://u:p@127.0.0.1:", ProxyProblem::noPort, "", "", ""},
        {"socks5://127.0.0.1:1080", ProxyProblem::unsupportedScheme, "", "", ""},
        {"https://127.0.0.1:3128", ProxyProblem::unsupportedScheme, "", "", ""},
        {"http://127.0.0.1:99999", ProxyProblem::malformed, "", "", ""},
        {"http://127.0.0.1:0", ProxyProblem::malformed, "", "", ""},
        {"http://h:1/path", ProxyProblem::malformed, "", "", ""},
        {"http://u:%zz@h:1", ProxyProblem::malformed, "", "", ""},
        {"http://:pw@h:1", ProxyProblem::malformed, "", "", ""},
        {"http://h\r\nX: y:1", ProxyProblem::malformed, "", "", ""},
        {"", ProxyProblem::malformed, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedProxy parsed = parseProxy(c.text);
        EXPECT_EQ(parsed.problem, c.problem);
        if (c.problem != ProxyProblem::none) {
            EXPECT_FALSE(parsed.server);
            continue;
        }
        ASSERT_TRUE(parsed.server);
        EXPECT_EQ(parsed.server->hostPort(), c.hostPort);
        EXPECT_EQ(parsed.server->user, c.user);
        EXPECT_EQ(parsed.server->password, c.password);
        // The address handed on reads back as the same proxy.
        EXPECT_EQ(parseProxy(parsed.server->url()).server, parsed.server);
    }
}

TEST(ParseProxy, HostPortNeverShowsTheCredentials) {
    const auto server = parseProxy("http://alice:topsecret@127.0.0.1:3128").server;
    ASSERT_TRUE(server);
    EXPECT_EQ(server->hostPort(), "127.0.0.1:3128");
    EXPECT_EQ(server->url(), "http://alice:topsecret@127.0.0.1:3128");
}

// The order of the rule: option, setting, environment (http_proxy for http only,
// https_proxy before HTTPS_PROXY for https, then all_proxy before ALL_PROXY), direct.
TEST(ProxyRule, TheFirstThatAppliesWins) {
    const auto full = environment({{"http_proxy", "http://env-http:1"},
                                   {"https_proxy", "http://env-https:2"},
                                   {"HTTPS_PROXY", "http://env-HTTPS:3"},
                                   {"all_proxy", "http://env-all:4"},
                                   {"ALL_PROXY", "http://env-ALL:5"}});
    struct Case {
        const char* what;
        ProxyRule rule;
        const char* http;
        const char* https;
    };
    const Case cases[] = {
        {"option", ProxyRule("http://opt:9", "http://set:8", full), "http://opt:9", "http://opt:9"},
        {"empty option: direct", ProxyRule("", "http://set:8", full), "", ""},
        {"setting", ProxyRule(std::nullopt, "http://set:8", full), "http://set:8", "http://set:8"},
        {"environment", ProxyRule(std::nullopt, "", full), "http://env-http:1",
         "http://env-https:2"},
        {"upper-case https", ProxyRule(std::nullopt, "", environment({{"HTTPS_PROXY", "h:3"}})), "",
         "http://h:3"},
        {"HTTP_PROXY is not read",
         ProxyRule(std::nullopt, "", environment({{"HTTP_PROXY", "h:3"}})), "", ""},
        {"all_proxy",
         ProxyRule(std::nullopt, "", environment({{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}})),
         "http://a:1", "http://a:1"},
        {"ALL_PROXY", ProxyRule(std::nullopt, "", environment({{"ALL_PROXY", "b:2"}})),
         "http://b:2", "http://b:2"},
        {"nothing", ProxyRule(std::nullopt, "", {}), "", ""},
        {"default", ProxyRule(), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rule.proxyUrlFor("http://course.example/x"), c.http);
        EXPECT_EQ(c.rule.proxyUrlFor("HTTPS://course.example/x"), c.https);
        EXPECT_FALSE(c.rule.problem());
    }
}

// no_proxy applies to whichever proxy was chosen, the option's too.
TEST(ProxyRule, NoProxySendsItsHostsDirect) {
    const ProxyRule rule(
        "http://opt:9", "",
        environment({{"no_proxy", "course.example, 10.0.0.0/8"}, {"NO_PROXY", "other.example"}}));
    EXPECT_EQ(rule.proxyUrlFor("http://course.example:8765/x"), "");
    EXPECT_EQ(rule.proxyUrlFor("http://video.course.example/x"), "");
    EXPECT_EQ(rule.proxyUrlFor("http://user@10.1.2.3/x"), "");
    EXPECT_EQ(rule.proxyUrlFor("http://other.example/x"), "http://opt:9"); // no_proxy first
    EXPECT_EQ(rule.proxyUrlFor("http://notcourse.example/x"), "http://opt:9");
    const ProxyRule upper(std::nullopt, "http://set:8", environment({{"NO_PROXY", "*"}}));
    EXPECT_EQ(upper.proxyUrlFor("https://anything.example/"), "");
}

TEST(NoProxyList, MatchesAsCurlDoes) {
    struct Case {
        const char* host;
        const char* list;
        bool matches;
    };
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"www.example.com", "example.com", true},
        {"www.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"badexample.com", "example.com", false},
        {"Example.COM", "example.com", true},
        {"example.com.", "example.com", true},
        {"example.com", " other.org ,\texample.com", true},
        {"example.com", "other.org", false},
        {"anything", " * ", true},
        {"anything", "*.example.com", false},
        {"127.0.0.1", "127.0.0.0/8", true},
        {"128.0.0.1", "127.0.0.0/8", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"example.com", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchesNoProxy(c.host, c.list), c.matches) << c.host << " in " << c.list;
    }
}

// A proxy the rule could choose that cannot be used is named by its source, whichever
// kind of address it would serve; one the rule would never choose does not count.
TEST(ProxyRule, NamesTheSourceOfAnUnusableProxy) {
    struct Case {
        ProxyRule rule;
        const char* name;
        ProxyProblem problem;
        const char* https;
    };
    const Case cases[] = {
        {ProxyRule("socks5://h:1", "", {}), "--proxy", ProxyProblem::unsupportedScheme,
         "socks5://h:1"},
        {ProxyRule(std::nullopt, "http://h", {}), "proxy", ProxyProblem::noPort, "http://h"},
        {ProxyRule(std::nullopt, "", environment({{"https_proxy", "h"}})), "https_proxy",
         ProxyProblem::noPort, "h"},
        {ProxyRule(std::nullopt, "", environment({{"http_proxy", "h:1"}, {"all_proxy", "bad:x"}})),
         "all_proxy", ProxyProblem::malformed, "bad:x"},
    };
    for (const Case& c : cases) {
        const auto problem = c.rule.problem();
        ASSERT_TRUE(problem) << c.name;
        EXPECT_EQ(problem->name, c.name);
        EXPECT_EQ(problem->problem, c.problem);
        // Handed on as written, so that a request given it fails rather than goes direct.
        EXPECT_EQ(c.rule.proxyUrlFor("https://a/"), c.https);
    }
    EXPECT_FALSE(
        ProxyRule("http://h:1", "socks5://ignored", environment({{"all_proxy", "x"}})).problem());
}

} // namespace
