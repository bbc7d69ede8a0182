#include "course/ParseWorkers.h"

#include "core/AddressCodec.h"
#include "course/CourseProtocol.h"
#include "course/ServiceHost.h"
#include "text/Codepage.h"
#include "text/Decode.h"
#include "text/RegexObject.h"
#include "web/FetchBatch.h"
#include "web/WebRequest.h"

#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int postMethod = 1;

std::string cp936(const std::string& utf8) {
    return utf8ToCp936(utf8);
}

// ---- Talking to the course service ----------------------------------------------------

HttpRequest plainCall(const std::string& webHost, std::string body, std::string headers = {}) {
    HttpRequest request;
    request.url = plainCallEndpoint(webHost);
    request.method = postMethod;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.maxBodyBytes = maxServiceReplyBytes;
    return request;
}

HttpRequest coursePlanCall(const std::string& webHost, std::string_view courseId) {
    HttpRequest request =
        plainCall(webHost, coursePlanRequestBody(courseId), std::string(coursePlanHeaders));
    request.maxBodyBytes = maxCoursePlanReplyBytes;
    return request;
}

// The course's introduction page on the service's host, where the course platform keeps
// it (the address box holds the same page, but it may name another host).
HttpRequest introductionPageRequest(const std::string& webHost, std::string_view courseId) {
    HttpRequest request;
    request.url = "http://" + webHost + "/course/introduction/" + std::string(courseId) + ".htm";
    request.maxBodyBytes = maxIntroductionPageBytes;
    request.timeLimit = introductionPageTimeLimit;
    return request;
}

HttpRequest videoInfoCall(const std::string& webHost, std::string_view lessonId,
                          std::string_view courseId) {
    HttpRequest request = plainCall(webHost, videoInfoRequestBody(lessonId, courseId));
    request.timeLimit = videoInfoTimeLimit;
    request.retries = videoInfoRetries;
    return request;
}

// The reply as text: its bytes up to the first zero byte, as the service's replies are
// read everywhere.
std::string replyText(const HttpReply& reply) {
    return bytesToText(reply.body);
}

// The same, letting go of the reply's bytes at once: a course plan may be megabytes.
std::string takeReplyText(HttpReply& reply) {
    std::string text = bytesToText(reply.body);
    ByteBuffer().swap(reply.body);
    return text;
}

// Every request of the parse goes the way the session's proxy rule decides for its
// address.
HttpRequest throughProxy(const CourseSession& session, HttpRequest request) {
    request.proxy = session.proxyUrlFor(request.url);
    return request;
}

// ---- What the status line says when a parse fails -----------------------------------

std::string noCourseIdText() {
    return cp936("解析失败：地址中没有课程编号（应为 …/course/introduction/课程编号.htm）");
}

// Why the service could not be reached, in words a user understands.
std::string unreachableReason(FetchError error) {
    switch (error) {
    case FetchError::badAddress:
        return cp936("课程服务的地址无效");
    case FetchError::cannotResolve:
        return cp936("找不到服务器");
    case FetchError::cannotConnect:
        return cp936("无法连接");
    case FetchError::timedOut:
        return cp936("等待回复超时");
    case FetchError::tlsFailed:
        return cp936("安全连接失败");
    case FetchError::noReply:
    case FetchError::cutShort:
        return cp936("回复不完整");
    case FetchError::bodyTooLarge:
        return cp936("回复过大");
    case FetchError::tooManyRedirects:
        return cp936("重定向过多");
    default:
        return cp936("网络错误");
    }
}

// Names the service it tried, so that a user who named the wrong one (or none) sees it;
// or the proxy, by its host and port only (never its user or password), when the
// proxy was what could not be used.
std::string unreachableText(const std::string& webHost, const HttpReply& reply,
                            const std::string& proxyUrl) {
    if (reply.error == FetchError::proxyRefused)
        return cp936("解析失败：代理拒绝了用户名或密码");
    if (reply.error == FetchError::proxyUnreachable) {
        const auto proxy = parseProxy(proxyUrl).server;
        return cp936("解析失败：无法连接代理 ") + (proxy ? proxy->hostPort() : std::string()) +
               cp936("（无法连接）");
    }
    return cp936("解析失败：无法访问课程服务 ") + cp936(webHost) + cp936("（") +
           unreachableReason(reply.error) + cp936("）");
}

std::string noLessonsText(const HttpReply& reply) {
    std::string text = cp936("解析失败：课程服务的回复中没有课时");
    if (reply.status != 200)
        text += cp936("（HTTP ") + std::to_string(reply.status) + cp936("）");
    return text;
}

HttpRequest introductionPageOf(const ParseJob& job, std::string_view courseId) {
    return throughProxy(*job.session, introductionPageRequest(job.webHost, courseId));
}

// The course's introduction page, fetched on a thread of its own from now on; not valid
// without a course id, or when no thread could be made.
std::shared_future<HttpReply> introductionPageAhead(const ParseJob& job) {
    const std::string courseId = courseIdFromAddress(job.address);
    if (courseId.empty())
        return {};
    const HttpRequest request = introductionPageOf(job, courseId);
    try {
        return std::async(std::launch::async, [request] { return fetch(request); }).share();
    } catch (const std::system_error&) {
        return {};
    }
}

} // namespace

ParseRunId startParse(std::shared_ptr<CourseSession> session, std::string webHost,
                      std::string address, bool titleFirst) {
    const ParseRunId run = session->beginParse(webHost);
    ParseJob job{std::move(session), std::move(webHost), run, std::move(address), titleFirst};
    std::thread([job = std::move(job)] { parseCourse(job); }).detach();
    return run;
}

void parseCourse(const ParseJob& job) {
    ParseJob both = job;
    if (job.titleFirst && !both.introductionPage.valid())
        both.introductionPage = introductionPageAhead(job);
    if (lessonListWorker(both))
        videoAddressWorker(both);
}

namespace {

// The lessons of a course plan reply, in reply order. Each form of the reply (its bytes,
// its text, the decoded text, the pattern's copy) goes as soon as the next is made: a
// course plan may be megabytes.
std::vector<CourseSession::ListedLesson> lessonsOf(HttpReply& reply) {
    RegexObject regex;
    regex.execute(lessonPattern, decodeCourseReply(takeReplyText(reply)));
    std::vector<CourseSession::ListedLesson> lessons;
    lessons.reserve(static_cast<std::size_t>(regex.matchCount()));
    for (int k = 1; k <= regex.matchCount(); ++k)
        lessons.push_back({regex.groupText(k, 2), regex.groupText(k, 1)});
    return lessons;
}

} // namespace

bool lessonListWorker(const ParseJob& job) {
    CourseSession& session = *job.session;
    session.setParseStatus(job.run, cp936("解析中，请稍后"));
    const std::string courseId = courseIdFromAddress(job.address);
    session.setCourseId(job.run, courseId);
    if (courseId.empty()) {
        session.clearLessons(job.run);
        session.endParse(job.run, false, noCourseIdText());
        return false;
    }
    const HttpRequest request = throughProxy(session, coursePlanCall(job.webHost, courseId));
    HttpReply reply = fetch(request);
    // Rows of an earlier run stay in sight until the new reply is here.
    if (!session.clearLessons(job.run))
        return false;
    if (!reply.ok()) {
        session.endParse(job.run, false, unreachableText(job.webHost, reply, request.proxy));
        return false;
    }
    const std::vector<CourseSession::ListedLesson> lessons = lessonsOf(reply);
    if (lessons.empty()) {
        session.endParse(job.run, false, noLessonsText(reply));
        return false;
    }
    if (!session.listLessons(job.run, lessons))
        return false;
    return session.setParseStatus(job.run, cp936("下载地址解析中。。。"));
}

namespace {

// The address of the quality `group` a lesson's video information reply holds, or why
// there is none: the call failed, or its reply held no such address (no video, a changed
// format).
FreshAddress addressOfReply(RegexObject& regex, const HttpReply& reply, int group) {
    if (!reply.ok())
        return {{},
                reply.error == FetchError::timedOut ? AddressProblem::timedOut
                                                    : AddressProblem::unreachable};
    regex.execute(videoPattern, decodeVideoReply(replyText(reply)));
    std::string address = regex.groupText(1, group);
    // An address that reads as the failure marker would stand for none in the list.
    if (address.empty() || address == failureMarker())
        return {{}, AddressProblem::noVideo};
    return {std::move(address), AddressProblem::none};
}

// The results cell of one lesson: its scrambled address, or the failure marker when it
// has none, so that the user sees the failure and "删除失败" can remove the row.
std::string addressCell(const FreshAddress& found) {
    return found.problem == AddressProblem::none ? scrambleAddress(found.address, addressTagKey)
                                                 : failureMarker();
}

// The course's title from its introduction page: the folder of the course's files when
// every course has one, and where they are found when it had one before.
void askCourseTitle(const ParseJob& job, const std::string& courseId) {
    const HttpReply page = job.introductionPage.valid() ? job.introductionPage.get()
                                                        : fetch(introductionPageOf(job, courseId));
    if (page.ok() && page.status == 200)
        job.session->setCourseTitle(job.run, courseTitleOfPage(replyText(page), page.headerBlock));
}

} // namespace

void videoAddressWorker(const ParseJob& job) {
    CourseSession& session = *job.session;
    RegexObject regex;
    const VideoQuality quality = videoQuality(session.quality());
    const std::string extension(quality.extension);
    session.setChosenExtension(job.run, extension, quality.group);

    // Every lesson listed at this moment, asked for with this run's course id.
    const std::string courseId = courseIdFromAddress(job.address);
    if (job.titleFirst)
        askCourseTitle(job, courseId);
    std::vector<RowId> rows;
    std::vector<HttpRequest> requests;
    for (const LessonRow& lesson : session.lessons()) {
        rows.push_back(lesson.id);
        requests.push_back(
            throughProxy(session, videoInfoCall(job.webHost, lesson.lessonId, courseId)));
    }
    fetchAll(
        requests, videoRequestsInFlight,
        [&](std::size_t index, const HttpReply& reply) {
            const FreshAddress found = addressOfReply(regex, reply, quality.group);
            const AddressProblem problem = found.problem;
            // Only this lesson's row takes the address; a row deleted meanwhile takes none.
            session.resolveAddress(job.run, rows[index], addressCell(found),
                                   problem == AddressProblem::none ? extension : std::string(),
                                   problem);
        },
        [&] { return !session.isCurrentParse(job.run); });
    if (!session.isCurrentParse(job.run))
        return;
    if (!job.titleFirst)
        askCourseTitle(job, courseId);
    session.endParse(job.run, true);
}

namespace {

// An id goes into the call's form body as it stands: a character such as "&" or "=" would
// add fields of its own.
bool fitsCallBody(std::string_view id) {
    return id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_.") == std::string_view::npos;
}

} // namespace

ServiceAddressSource::ServiceAddressSource(std::weak_ptr<const CourseSession> session)
    : session_(std::move(session)) {}

FreshAddress ServiceAddressSource::freshAddress(const FreshAddressRequest& request) {
    const std::shared_ptr<const CourseSession> session = session_.lock();
    if (!session || !isServiceHost(request.service))
        return {{}, AddressProblem::unreachable};
    if (request.lessonId.empty() || !fitsCallBody(request.lessonId) ||
        !fitsCallBody(request.courseId))
        return {{}, AddressProblem::noVideo};
    const HttpRequest call =
        throughProxy(*session, videoInfoCall(request.service, request.lessonId, request.courseId));
    HttpReply reply;
    fetchAll(std::span(&call, 1), 1,
             [&](std::size_t, HttpReply answered) { reply = std::move(answered); });
    RegexObject regex;
    return addressOfReply(regex, reply, videoQuality(request.quality).group);
}
