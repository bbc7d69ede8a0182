#pragma once
// Which course service the programs talk to. The user names one with --service or, when
// the option is not given, with the environment variable COURSEDL_SERVICE; the window
// may also keep one in its settings; the build's COURSE_WEB_HOST comes last.

#include <optional>
#include <string>
#include <string_view>

// The environment variable that names the course service.
inline constexpr const char* courseServiceVariable = "COURSEDL_SERVICE";

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port
// 1-65535: nothing else may stand between "http://" and the service's path.
bool isServiceHost(std::string_view host);

// The service the user named, or the usage problem with it.
struct NamedService {
    std::optional<std::string> host; // empty: neither the option nor the environment names one
    std::string problem;             // not empty: the name is no HOST[:PORT] (and `host` is empty)
};

// `option`: the value of --service when it was given. `environment`: the value of
// COURSEDL_SERVICE, null when it is not set; an empty value names nothing. The option
// wins, and then the environment is not looked at.
NamedService namedService(const std::optional<std::string>& option, const char* environment);
