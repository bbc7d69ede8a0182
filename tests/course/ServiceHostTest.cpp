// The course service a user names: what passes as a host, and which of --service and
// COURSEDL_SERVICE counts.

#include "course/ServiceHost.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceHostTest, TakesHostsAndPortsOnly) {
    // Accepted forms include plain names, dotted names with a port, and bracketed IPv6 with or
    // without a port.
    for (const char* good :
         {"127.0.0.1:8765", "localhost", "course.example.cn:80", "[::1]:8080", "[::1]", "a-b.c"})
        EXPECT_TRUE(isServiceHost(good)) << good;
    // Rejected forms include: empty strings; a missing host or port; port 0 or 65536; a port with
    // a letter; slashes, spaces, @, a scheme or a newline; a leading hyphen; and unbalanced or
    // empty brackets.
    for (const char* bad :
         {"", ":80", "host:", "host:0", "host:65536", "host:8o", "a/b", "a b", "user@host",
          "host/path?x", "-host", "[::1", "[]:80", "[::1]x", "http://host", "a\nb"})
        EXPECT_FALSE(isServiceHost(bad)) << bad;
}

TEST(NamedServiceTest, TheOptionWinsThenANonEmptyEnvironmentThenNothing) {
    struct Case {
        std::optional<std::string> option;
        const char* environment;
        std::optional<std::string> host;
        std::string problem;
    };
    // An empty problem means no error. An invalid option gives a problem and no host, even when
    // the environment holds a valid one.
    const Case cases[] = {
        {"10.0.0.1:80", "127.0.0.1:9000", "10.0.0.1:80", ""},
        // The option wins, so a bad environment does not matter.
        {"localhost", "a/b", "localhost", ""},
        {std::nullopt, "127.0.0.1:9000", "127.0.0.1:9000", ""},
        {std::nullopt, "", std::nullopt, ""},
        {std::nullopt, nullptr, std::nullopt, ""},
        {"", "127.0.0.1:9000", std::nullopt, "--service: not a HOST or HOST:PORT: \"\""},
        {"a/b", nullptr, std::nullopt, "--service: not a HOST or HOST:PORT: \"a/b\""},
        {std::nullopt, "http://x", std::nullopt,
         "COURSEDL_SERVICE: not a HOST or HOST:PORT: \"http://x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.value_or("(no option)") + " / " +
                     (c.environment ? c.environment : "(not set)"));
        // A nullptr environment stands for a variable that is not set, which these cases treat the
        // same as an empty one.
        const NamedService named = namedService(c.option, c.environment);
        EXPECT_EQ(named.host, c.host);
        EXPECT_EQ(named.problem, c.problem);
    }
}

} // namespace
