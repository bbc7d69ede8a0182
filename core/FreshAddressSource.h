#pragma once
// Where a fresh video address comes from when the server refuses the one a download row
// holds (a signed address that expired): the course service is asked for the lesson's
// video information again, at the row's quality, on the service the row came from. The
// download controller knows no course service; the front ends give it a source (course/
// has the one that asks the service as the parse does). Texts are code page 936.

#include "core/SessionTypes.h"

#include <string>

// The lesson a row stands for, as the row keeps it.
struct FreshAddressRequest {
    std::string lessonId;
    std::string courseId;
    int quality = 0;     // 1-6
    std::string service; // "host" or "host:port"
};

// The answer: an address, or why there is none (noVideo: the service answered without an
// address of that quality; timedOut, unreachable: the call failed).
struct FreshAddress {
    std::string address; // the plain video address
    AddressProblem problem = AddressProblem::none;
};

class FreshAddressSource {
public:
    virtual ~FreshAddressSource() = default;
    // Asks and waits for the answer, within a bounded time: called on a thread of its
    // own, never on the core's event thread. May be called on several threads at once.
    virtual FreshAddress freshAddress(const FreshAddressRequest& request) = 0;
};
