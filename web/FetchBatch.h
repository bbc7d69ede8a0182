#pragma once
// Several requests side by side on the calling thread. Each request goes out exactly as
// `fetch` (WebRequest.h) would send it, redirects included; at most `maxInFlight` run at
// once, started in list order. Requests to the same server share kept-alive connections;
// the connections are closed before fetchAll returns, so nothing outlives the call.
// Every request runs under the limits of WebLimits.h and its own time limit, so a slow
// or dead server holds up no request but its own; one that fails on the way is sent
// again as often as it asks (HttpRequest::retries), and hands over only its last reply.
//
// Each reply is handed to `onReply` with the index of its request as soon as it is
// complete, on the calling thread, in whatever order they finish. `cancelled` is asked
// before each request starts and at least every 50 ms; once it answers true, the
// requests under way are abandoned and every request without a reply yet is handed over
// with FetchError::cancelled. So every index gets exactly one reply, and none comes after
// fetchAll has returned; only a request still looking up its host name can hold the
// return up until the lookup ends. An exception thrown by `onReply` ends the run
// (connections closed) and leaves fetchAll. `requests` must stay as they are until
// fetchAll returns.

#include "web/WebRequest.h"

#include <cstddef>
#include <functional>
#include <span>

using ReplyHandler = std::function<void(std::size_t index, HttpReply reply)>;
using CancelCheck = std::function<bool()>;

// A `maxInFlight` of 0 counts as 1.
void fetchAll(std::span<const HttpRequest> requests, std::size_t maxInFlight,
              const ReplyHandler& onReply, const CancelCheck& cancelled = {});
