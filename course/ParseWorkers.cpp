#include "course/ParseWorkers.h"

#include "course/AddressCodec.h"
#include "course/CourseProtocol.h"
#include "text/Codepage.h"
#include "text/Decode.h"
#include "text/RegexObject.h"
#include "web/WebRequest.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int postMethod = 1;

std::string cp936(const std::string& utf8) {
    return utf8ToCp936(utf8);
}

// ---- Talking to the course service ----------------------------------------------------

struct ServiceReply {
    bool reached = false; // a whole reply arrived
    long status = 0;
    std::string body;
    std::string failure; // why it was not reached (code page 936)
};

ServiceReply askCoursePlan(const std::string& webHost, const std::string& courseId) {
    std::string headers(coursePlanHeaders);
    ServiceReply reply;
    reply.body = fetchText(plainCallEndpoint(webHost), postMethod, coursePlanRequestBody(courseId),
                           nullptr, nullptr, &headers);
    reply.reached = true;
    reply.status = 200;
    return reply;
}

// Asks for the video information of each lesson id; `onReply` gets each reply with
// its index, as it arrives. Stops early once `abandoned` says so.
void askVideoInformation(const std::string& webHost, const std::string& courseId,
                         const std::vector<std::string>& lessonIds,
                         const std::function<void(std::size_t, const ServiceReply&)>& onReply,
                         const std::function<bool()>& abandoned) {
    const std::string endpoint = plainCallEndpoint(webHost);
    for (std::size_t i = 0; i < lessonIds.size() && !abandoned(); ++i) {
        ServiceReply reply;
        reply.body = fetchText(endpoint, postMethod, videoInfoRequestBody(lessonIds[i], courseId));
        reply.reached = true;
        reply.status = 200;
        onReply(i, reply);
    }
}

// ---- What the status line says when a parse fails -----------------------------------

std::string noCourseIdText() {
    return cp936("解析失败：地址中没有课程编号（应为 …/course/introduction/课程编号.htm）");
}

std::string unreachableText(const ServiceReply& reply) {
    return cp936("解析失败：无法访问课程服务（") + reply.failure + cp936("）");
}

std::string noLessonsText(const ServiceReply& reply) {
    std::string text = cp936("解析失败：课程服务的回复中没有课时");
    if (reply.status != 200)
        text += cp936("（HTTP ") + std::to_string(reply.status) + cp936("）");
    return text;
}

} // namespace

ParseRunId startParse(std::shared_ptr<CourseSession> session, std::string webHost,
                      std::string address) {
    const ParseRunId run = session->beginParse();
    ParseJob job{std::move(session), std::move(webHost), run, std::move(address)};
    std::thread([job = std::move(job)] { parseCourse(job); }).detach();
    return run;
}

void parseCourse(const ParseJob& job) {
    if (lessonListWorker(job))
        videoAddressWorker(job);
}

bool lessonListWorker(const ParseJob& job) {
    CourseSession& session = *job.session;
    RegexObject regex;
    session.setParseStatus(job.run, cp936("解析中，请稍后"));
    const std::string courseId = courseIdFromAddress(job.address);
    session.setCourseId(job.run, courseId);
    if (courseId.empty()) {
        session.clearLessons(job.run);
        session.endParse(job.run, false, noCourseIdText());
        return false;
    }
    const ServiceReply reply = askCoursePlan(job.webHost, courseId);
    // Rows of an earlier run stay in sight until the new reply is here.
    if (!session.clearLessons(job.run))
        return false;
    if (!reply.reached) {
        session.endParse(job.run, false, unreachableText(reply));
        return false;
    }
    regex.execute(lessonPattern, decodeCourseReply(reply.body));
    std::vector<CourseSession::ListedLesson> lessons;
    for (int k = 1; k <= regex.matchCount(); ++k)
        lessons.push_back({regex.groupText(k, 2), regex.groupText(k, 1)});
    if (lessons.empty()) {
        session.endParse(job.run, false, noLessonsText(reply));
        return false;
    }
    if (!session.listLessons(job.run, lessons))
        return false;
    return session.setParseStatus(job.run, cp936("下载地址解析中。。。"));
}

namespace {

// The results cell of one lesson: its scrambled address, or the failure marker when the
// reply held no address of the chosen quality (failed request, no video, changed format),
// so that the user sees the failure and "删除失败" can remove the row.
std::string addressCell(RegexObject& regex, const std::string& decodedReply, int group) {
    regex.execute(videoPattern, decodedReply);
    const std::string address = regex.groupText(1, group);
    if (address.empty())
        return failureMarker();
    return scrambleAddress(address, addressTagKey);
}

} // namespace

void videoAddressWorker(const ParseJob& job) {
    CourseSession& session = *job.session;
    RegexObject regex;
    const VideoQuality quality = videoQuality(session.quality());
    const std::string extension(quality.extension);
    session.setChosenExtension(job.run, extension);

    std::vector<RowId> rows;
    std::vector<std::string> lessonIds;
    for (const LessonRow& lesson : session.lessons()) {
        rows.push_back(lesson.id);
        lessonIds.push_back(lesson.lessonId);
    }
    const auto abandoned = [&] { return !session.isCurrentParse(job.run); };
    askVideoInformation(
        job.webHost, courseIdFromAddress(job.address), lessonIds,
        [&](std::size_t index, const ServiceReply& reply) {
            const std::string cell =
                reply.reached ? addressCell(regex, decodeVideoReply(reply.body), quality.group)
                              : failureMarker();
            // Only this lesson's row takes the address; a row deleted meanwhile takes none.
            session.resolveAddress(job.run, rows[index], cell,
                                   cell == failureMarker() ? std::string() : extension);
        },
        abandoned);
    session.endParse(job.run, true);
}
