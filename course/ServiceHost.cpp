/*
 * Checks the text that names a course service and chooses between the --service option and the
 * environment variable. isServiceHost accepts either a bracketed address of hex digits, colons and
 * dots, or a name of letters, digits, dots and hyphens; either may end in a port that isPort
 * checks. namedService turns a rejected name into a problem text that names its source.
 */
#include "course/ServiceHost.h"

#include <charconv>

namespace {

bool isPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    int port = 0;
    // The five-digit check above keeps this parse inside int, so "65536" parses and then fails the
    // range test, and "0" fails it too.
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return port >= 1 && port <= 65535;
}

std::string notAHostText(std::string_view source, std::string_view host) {
    return std::string(source) + ": not a HOST or HOST:PORT: \"" + std::string(host) + "\"";
}

} // namespace

bool isServiceHost(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        // close == 1 is "[]", brackets with nothing inside.
        if (close == std::string_view::npos || close == 1)
            return false;
        if (host.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos)
            return false;
        const std::string_view rest = host.substr(close + 1);
        // After the bracket only nothing or ":PORT" may follow: "[::1]:8080" passes, "[::1]x"
        // fails.
        if (!rest.empty() && (!rest.starts_with(':') || !isPort(rest.substr(1))))
            return false;
        return true;
    }
    // The first colon splits name from port, so an unbracketed "::1" leaves port ":1", which
    // isPort rejects.
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (!isPort(port))
            return false;
    }
    return !name.empty() && name.size() <= 253 && !name.starts_with('-') &&
           !name.starts_with('.') &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789.-") == std::string_view::npos;
}

NamedService namedService(const std::optional<std::string>& option, const char* environment) {
    if (option) {
        if (!isServiceHost(*option))
            return {std::nullopt, notAHostText("--service", *option)};
        return {*option, {}};
    }
    // An empty variable counts as unset: no host and no problem.
    if (environment == nullptr || *environment == '\0')
        return {};
    if (!isServiceHost(environment))
        return {std::nullopt, notAHostText(courseServiceVariable, environment)};
    return {std::string(environment), {}};
}
