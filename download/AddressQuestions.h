#pragma once
// Asking for a fresh video address once the server refused a row's (a signed address
// that expired): the rule that says when a row has been refused too often, and the
// questions to the source of fresh addresses, each on a thread of its own so that the
// event thread never waits for the course service. Texts are code page 936.

#include "core/FreshAddressSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class CourseSession;

// A row's refusals in a row without new bytes between them: a refusal after the file grew
// counts from one again, so a queue whose addresses keep expiring goes on as long as each
// fresh address brings bytes.
class RefusalCount {
public:
    // Counts a refusal met with `bytes` in the file; the refusals in a row, this one
    // included.
    int count(std::int64_t bytes);

private:
    int inARow_ = 0;
    std::int64_t mostBytes_ = -1;
};

// Whether a row knows enough of its lesson to be asked for anew: the lesson, the service
// it came from and a quality of 1 to 6.
bool canAskAnew(const DownloadRow& row);

// The question of a row that knows its lesson.
FreshAddressRequest questionFor(const DownloadRow& row);

// Why a row fails when the answer brought no address.
DownloadProblem problemOfMissingAddress(AddressProblem problem);

class AddressQuestions {
public:
    // Each answer is told on the session's event thread, and not at all once the
    // session or `alive` is gone.
    AddressQuestions(std::shared_ptr<FreshAddressSource> source,
                     std::weak_ptr<CourseSession> session, std::weak_ptr<bool> alive)
        : source_(std::move(source)), session_(std::move(session)), alive_(std::move(alive)) {}

    bool canAsk() const { return source_ != nullptr; }
    // Asks on a thread of its own; the question's number, which `answered` is told with,
    // or nothing when no thread could be made. Numbers start at 1.
    using Answered = std::function<void(std::uint64_t question, const FreshAddress& fresh)>;
    std::optional<std::uint64_t> ask(FreshAddressRequest request, Answered answered);

private:
    std::shared_ptr<FreshAddressSource> source_;
    std::weak_ptr<CourseSession> session_;
    std::weak_ptr<bool> alive_;
    std::uint64_t lastQuestion_ = 0;
};
