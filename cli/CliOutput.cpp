#include "cli/CliOutput.h"

#include "cli/TerminalText.h"
#include "core/DownloadTexts.h"

#include <nlohmann/json.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

std::string dumped(const Json& object) {
    // Texts are valid UTF-8 already; should one not be, it is mended, not thrown over.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json event(const char* name, int number) {
    Json object;
    object["event"] = name;
    object["number"] = number;
    return object;
}

const char* endName(LessonEnd end) {
    switch (end) {
    case LessonEnd::finished:
        return "finished";
    case LessonEnd::existing:
        return "existing";
    case LessonEnd::failed:
        break;
    }
    return "failed";
}

std::int64_t secondsLeft(const DownloadView& download) {
    if (!download.totalBytes || *download.totalBytes <= 0 || download.bytesPerSecond <= 0)
        return -1;
    const std::int64_t rest = *download.totalBytes - download.completedBytes;
    return rest <= 0 ? 0 : (rest + download.bytesPerSecond - 1) / download.bytesPerSecond;
}

// The lesson's name in a line: its file name once it has one, else its title.
std::string shownName(const DownloadView& download) {
    return printable(download.fileName.empty() ? download.title : download.fileName);
}

} // namespace

CliOutput::CliOutput(OutputForm form, std::FILE* out, std::FILE* err)
    : form_(form), out_(out), err_(err) {}

void CliOutput::writeLine(const std::string& line) {
    clearProgressLine();
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    // A reader at the other end of a pipe sees each line as it happens.
    std::fflush(out_);
}

void CliOutput::clearProgressLine() {
    if (!progressShown_)
        return;
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
    progressShown_ = false;
}

int CliOutput::terminalColumns() const {
    winsize size{};
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void CliOutput::lessonListed(const LessonView& lesson) {
    if (form_ != OutputForm::json)
        return;
    Json object = event("lesson", lesson.number);
    object["title"] = printable(lesson.title);
    object["lessonId"] = printable(lesson.lessonId);
    writeLine(dumped(object));
}

void CliOutput::addressResolved(const LessonView& lesson) {
    if (form_ != OutputForm::json)
        return;
    Json object = event("address", lesson.number);
    object["found"] = lesson.hasVideo;
    if (lesson.hasVideo)
        object["url"] = printableAddress(lesson.address);
    writeLine(dumped(object));
}

void CliOutput::listLine(const LessonView& lesson) {
    writeLine(std::to_string(lesson.number) + "\t" + printable(lesson.title) + "\t" +
              printable(lesson.lessonId) + "\t" + (lesson.hasVideo ? "video" : "no video"));
}

void CliOutput::addressLine(const LessonView& lesson) {
    writeLine(printableAddress(lesson.address));
}

void CliOutput::lessonStarted(const DownloadView& download) {
    if (form_ == OutputForm::terminal)
        progress(download);
}

void CliOutput::progress(const DownloadView& download) {
    const int percent = percentDone(download.completedBytes, download.totalBytes.value_or(0));
    if (form_ == OutputForm::json) {
        Json object = event("progress", download.number);
        object["file"] = printable(download.fileName);
        object["completedBytes"] = download.completedBytes;
        if (download.totalBytes && *download.totalBytes > 0)
            object["totalBytes"] = *download.totalBytes;
        else
            object["totalBytes"] = nullptr;
        object["bytesPerSecond"] = download.bytesPerSecond;
        object["percent"] = percent;
        if (const std::int64_t left = secondsLeft(download); left >= 0)
            object["secondsLeft"] = left;
        else
            object["secondsLeft"] = nullptr;
        writeLine(dumped(object));
        return;
    }
    if (form_ != OutputForm::terminal)
        return;
    const bool sized = download.totalBytes && *download.totalBytes > 0;
    const std::string head = "#" + std::to_string(download.number) + " ";
    const std::string tail = " " + progressBar(percent, 22) + " " + std::to_string(percent) +
                             "%  " + byteSize(download.completedBytes) + " / " +
                             (sized ? byteSize(*download.totalBytes) : std::string("?")) + "  " +
                             byteSize(download.bytesPerSecond) + "/s  " +
                             duration(secondsLeft(download)) + " left";
    // One column short of the width, so the cursor never wraps to a new line.
    const int columns = terminalColumns() - 1;
    const int room = columns - displayWidth(head) - displayWidth(tail);
    std::string line = room >= 8 ? head + fitToWidth(shownName(download), room) + tail
                                 : fitToWidth(head + shownName(download) + tail, columns);
    std::fputs("\r\x1b[K", out_);
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    progressShown_ = true;
}

void CliOutput::passProgress(const PassProgress& pass) {
    if (form_ != OutputForm::terminal)
        return;
    const std::string line = std::to_string(pass.running) + " downloading  " +
                             byteSize(pass.bytesPerSecond) + "/s  " + duration(pass.secondsLeft) +
                             " left";
    std::fputs("\r\x1b[K", out_);
    std::fputs(fitToWidth(line, terminalColumns() - 1).c_str(), out_);
    std::fflush(out_);
    progressShown_ = true;
}

void CliOutput::lessonEnded(const DownloadView& download, LessonEnd end) {
    if (form_ == OutputForm::json) {
        Json object = event(endName(end), download.number);
        object["title"] = printable(download.title);
        if (end == LessonEnd::failed) {
            object["file"] =
                download.fileName.empty() ? Json(nullptr) : Json(printable(download.fileName));
            object["code"] = download.failureCode;
            object["reason"] = printable(download.failureReason);
        } else {
            object["file"] = printable(download.fileName);
            object["bytes"] = download.totalBytes.value_or(0);
        }
        writeLine(dumped(object));
        return;
    }
    std::string line = "#" + std::to_string(download.number) + " ";
    switch (end) {
    case LessonEnd::finished:
    case LessonEnd::existing:
        line += end == LessonEnd::finished ? "downloaded: " : "already there: ";
        line += shownName(download) + " (" + byteSize(download.totalBytes.value_or(0)) + ")";
        break;
    case LessonEnd::failed:
        line += "failed: " + shownName(download) + " (" + printable(download.failureReason);
        if (download.failureCode != 0)
            line += ", engine code " + std::to_string(download.failureCode);
        line += ")";
        break;
    }
    writeLine(line);
}

void CliOutput::summary(const Tally& tally, const std::string& folder, bool interrupted) {
    if (form_ == OutputForm::json) {
        Json object;
        object["event"] = "summary";
        object["finished"] = tally.finished;
        object["existing"] = tally.existing;
        object["failed"] = tally.failed;
        object["notDone"] = tally.notDone;
        object["interrupted"] = interrupted;
        object["folder"] = printable(folder);
        writeLine(dumped(object));
        return;
    }
    std::string line = std::string(interrupted ? "interrupted: " : "summary: ") +
                       std::to_string(tally.finished) + " downloaded, " +
                       std::to_string(tally.existing) + " already there, " +
                       std::to_string(tally.failed) + " failed";
    // Lessons left when the run was stopped, or when a full disk ended it.
    const bool unfinished = interrupted || tally.notDone > 0;
    if (unfinished)
        line += ", " + std::to_string(tally.notDone) + " not done";
    line += " (folder " + printable(folder) + ")";
    if (unfinished)
        line += "; run the same command again to continue";
    writeLine(line);
}

void CliOutput::note(const std::string& text) {
    clearProgressLine();
    std::fputs(("coursedl-cli: " + printable(text) + "\n").c_str(), err_);
    std::fflush(err_);
}
