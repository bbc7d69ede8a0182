#pragma once
// A body that had neither a length nor chunked framing ends where its connection ends,
// and a connection cut in the middle looks just like the end of the file. Before such a
// file counts as complete, the engine asks the server for what lies beyond it:
// "Range: bytes=N-", N the bytes on disk, with the task's headers and proxy.
//   - 416 (nothing beyond N) confirms the file;
//   - 206 from N with more bytes continues the file from N, and its end is confirmed in
//     the same way;
//   - 200 whose Content-Length is N confirms the file; a 200 of another length replaces
//     the file with that reply (and a whole body of a stated length is confirmed);
//   - a 200 with neither a length nor a range leaves the file as it came: the server
//     cannot say more, and the engine says so on its error output.
// A request that brings no answer of these is asked again after the retry pauses, up to
// the retry policy's tries; then the task fails as a transfer that failed so would.

#include "engine/OwnRequest.h"
#include "engine/RetryPolicy.h"

#include <string>

OwnAnswer confirmEnd(RangeRequest request, const std::string& path, std::int64_t bytesOnDisk,
                     const RetryPolicy& policy, const std::atomic<bool>& cancel,
                     std::atomic<std::int64_t>& progress);
