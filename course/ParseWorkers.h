#pragma once
// The two parsing workers behind "解析". Worker one takes the course id from the course
// address, asks the course service for the course plan and lists the lessons in the
// session; worker two asks for every lesson's video information, up to
// `videoRequestsInFlight` at a time, and writes the chosen quality's address, scrambled,
// into that lesson's row. A parse says in the status line when it failed, and a new
// parse supersedes the one before it: nothing the earlier run still receives reaches
// the session.

#include "core/CourseSession.h"
#include "core/FreshAddressSource.h"
#include "web/WebRequest.h"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>

// Video information requests in flight at once: enough to hide a slow service's
// latency, few enough not to burden it.
inline constexpr int videoRequestsInFlight = 6;

// Plain-call replies are kilobytes; a larger one is refused like a failed request, so a
// hostile reply cannot take the memory of its copies. The course plan grows with the
// course, some 400 bytes a lesson: a course of 20,000 lessons has a plan of 8 MB, and
// its cap leaves room for twice that. A video information reply is a kilobyte or two.
inline constexpr std::size_t maxCoursePlanReplyBytes = std::size_t{16} << 20;
inline constexpr std::size_t maxServiceReplyBytes = std::size_t{4} << 20;

// A video information call that is not over in this time fails and is sent once more;
// a lesson whose second call fails too has no address. A dead service so holds up a
// parse for twice this, not for the minute a stalled exchange may take.
inline constexpr std::chrono::milliseconds videoInfoTimeLimit{10'000};
// The course's introduction page, asked for once the lessons have their addresses (with
// the title first, beside the course plan), for the course's title (the folder a course's
// files go into when every course has one): a page of some kilobytes, which is not worth
// holding the parse up for long.
inline constexpr std::size_t maxIntroductionPageBytes = std::size_t{2} << 20;
inline constexpr std::chrono::milliseconds introductionPageTimeLimit{5'000};
inline constexpr int videoInfoRetries = 1;

struct ParseJob {
    std::shared_ptr<CourseSession> session;
    // The course platform's web host ("host" or "host:port") behind the endpoint.
    std::string webHost;
    ParseRunId run = 0;
    // The course introduction address as the user gave it (code page 936).
    std::string address;
    // The course's title is asked for before the lessons' addresses, not after them:
    // files that are downloaded while the parse goes on need their course's folder.
    bool titleFirst = false;
    // With the title first, the introduction page as it was asked for beside the course
    // plan, so that the title is there with the lessons rather than a round trip after
    // them. Not valid: it is asked for when the title is wanted.
    std::shared_future<HttpReply> introductionPage{};
};

// "解析": begins a new run in the session and parses on a detached thread; returns the run.
ParseRunId startParse(std::shared_ptr<CourseSession> session, std::string webHost,
                      std::string address, bool titleFirst = false);
// Both workers, one after the other, on the calling thread.
void parseCourse(const ParseJob& job);

// Worker one: course id, course plan request, one results row per lesson. True when the
// run listed lessons and worker two should follow.
bool lessonListWorker(const ParseJob& job);
// Worker two: the video information of every listed lesson, then the summary.
void videoAddressWorker(const ParseJob& job);

// A lesson's video address asked for anew (the server refused the one its download row
// had): the video information call worker two makes, with its time limit and its one
// retry, to the row's service and through the session's proxy rule. A lesson or course
// id that could not go into the call's body as it stands has no address; a service that
// is no HOST[:PORT], or a session that is gone, cannot be reached.
class ServiceAddressSource final : public FreshAddressSource {
public:
    explicit ServiceAddressSource(std::weak_ptr<const CourseSession> session);
    FreshAddress freshAddress(const FreshAddressRequest& request) override;

private:
    const std::weak_ptr<const CourseSession> session_;
};
