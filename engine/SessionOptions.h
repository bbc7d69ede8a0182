#pragma once
// The options the engine gives aria2: once for the session, and for each transfer only
// what differs from them. A setting every transfer shares belongs to the session's; one
// a single task asks for (its name, its headers) to the transfer's.

#include "engine/RetryPolicy.h"
#include "engine/TaskRequest.h"

#include <aria2/aria2.h>

#include <string>

// What every transfer takes alike. `retry`: the policy the session's transfers take
// unless they say otherwise.
aria2::KeyVals sessionOptions(const RetryPolicy& retry);

// What one transfer takes besides the session's options. `fileName`: the name to write;
// empty lets aria2 name the file after the reply. `probe`: only ask for the length of a
// file in the way (HEAD), fetching nothing. `sessionRetry`: the session's retry policy.
aria2::KeyVals transferOptions(const TaskRequest& request, const std::string& fileName, bool probe,
                               const RetryPolicy& sessionRetry);

// The address as the session takes it: the scheme in lower case (aria2 knows "http" but
// not "HTTP", while the two are the same scheme).
std::string sessionAddress(std::string url);
