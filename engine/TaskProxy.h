#pragma once
// The proxy a task's requests go through, as the program hands it over, and what the
// engine finds out about it itself when a transfer through it fails: aria2 reports a
// proxy that cannot be reached as any network trouble, and a refusal of the proxy's
// credentials as any bad reply.

#include "contract/dlengine.h"

#include <optional>
#include <string>
#include <string_view>

struct TaskProxy {
    std::string host;
    int port = 0;
    std::string user;     // decoded
    std::string password; // decoded

    // "http://host:port": what aria2 takes, the credentials apart.
    std::string address() const { return "http://" + host + ":" + std::to_string(port); }
};

// "http://[user[:password]@]host:port", user and password percent-encoded; nothing for
// anything else (another scheme, no port, a path, a bad escape, a control byte).
std::optional<TaskProxy> taskProxyOf(std::string_view url);

// Asks the proxy itself, once, what became of a request for `url` through it: the
// connection cannot be made (DLENGINE_FAILURE_PROXY_UNREACHABLE), or the proxy refuses
// the request (DLENGINE_FAILURE_PROXY_REFUSED): a 407; a 401 to a request that carried
// credentials, as tinyproxy answers wrong ones; a 403 to the CONNECT of an https address.
// DLENGINE_FAILURE_NONE when the proxy is not to blame.
// Waits a few seconds at most.
DlengineFailure proxyFailure(const TaskProxy& proxy, const std::string& url);
