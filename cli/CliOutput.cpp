/*
 * Reports the CLI's events in one OutputForm: one JSON object per line, or text lines that share
 * the terminal with a single redrawable progress line. Shared state connects the methods.
 * progressShown_ makes every writeLine and note first erase a drawn progress line, so text never
 * runs into it. lastProgress_ keeps the latest lesson progress, so terminalResized can redraw it
 * at the new width. progressLine chooses the fullest layout that fits the width.
 */
#include "cli/CliOutput.h"

#include "cli/Language.h"
#include "cli/TerminalText.h"
#include "core/DownloadTexts.h"

#include <nlohmann/json.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

// A width of -1 gives one compact line per object. ensure_ascii false keeps the UTF-8 text as it
// is instead of escaping it.
std::string dumped(const Json& object) {
    // Texts are valid UTF-8 already; should one not be, it is mended, not thrown over.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ordered_json keeps insertion order, so every event object begins with "event" and then "number".
Json event(const char* name, int number) {
    Json object;
    object["event"] = name;
    object["number"] = number;
    return object;
}

// failed breaks out of the switch to the return after it, so every value, even one outside the
// enum, gets a name.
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

// -1 means unknown: no positive size or no speed. The result is rounded up: 1000 bytes left at 300
// B/s gives (1000 + 299) / 300 = 4 s. More bytes done than the total gives 0.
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

std::string progressLine(const DownloadView& download, int columns) {
    // An unknown total is passed as 0 to percentDone.
    const int percent = percentDone(download.completedBytes, download.totalBytes.value_or(0));
    const bool sized = download.totalBytes && *download.totalBytes > 0;
    const std::string head = "#" + std::to_string(download.number) + " ";
    // What always shows: the percentage, the speed and the time left; the sizes stand
    // between them while there is room.
    const std::string percentage = " " + std::to_string(percent) + "%";
    const std::string speedAndTime = "  " + byteSize(download.bytesPerSecond) + "/s  " +
                                     filled(_("{1} left"), {duration(secondsLeft(download))});
    const std::string sizes = "  " + byteSize(download.completedBytes) + " / " +
                              (sized ? byteSize(*download.totalBytes) : std::string("?"));
    // From the fullest to the barest: the title gives way first, down to a few columns,
    // then the bar narrows and goes, then the sizes go; the figures always stay.
    struct Layout {
        int bar; // 0: no bar
        bool sizes;
    };
    // The layouts are tried in this order, from the fullest to the barest.
    constexpr Layout layouts[] = {{22, true}, {12, true}, {0, true}, {0, false}};
    constexpr int shortestTitle = 10;
    const std::string name = shownName(download);
    for (const Layout& layout : layouts) {
        const std::string tail = (layout.bar > 0 ? " " + progressBar(percent, layout.bar) : "") +
                                 percentage + (layout.sizes ? sizes : "") + speedAndTime;
        // Room for the name, in display columns, after the number and the chosen tail.
        const int room = columns - displayWidth(head) - displayWidth(tail);
        const bool last = &layout == &layouts[std::size(layouts) - 1];
        // A layout is taken when the room holds the whole name or at least 10 columns. The last
        // layout accepts any room of 0 or more. For example, a 30-column name with 15 columns of
        // room takes the first layout and is cut to 15.
        if (room >= std::min(shortestTitle, displayWidth(name)) || (last && room >= 0))
            return head + fitToWidth(name, room) + tail;
    }
    // Narrower than the figures themselves: as much of them as fits.
    return fitToWidth(head + percentage + speedAndTime, columns);
}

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
    // A carriage return and an erase to the end of the line remove the drawn line. Resetting the
    // flag makes a second clear write nothing.
    std::fputs("\r\x1b[K", out_);
    std::fflush(out_);
    progressShown_ = false;
}

int CliOutput::terminalColumns() const {
    winsize size{};
    // The ioctl fails when out_ is a pipe or a file, and 80 columns are used then.
    if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void CliOutput::lessonListed(const LessonView& lesson) {
    // The text listing is written by listLine; this event exists only in the JSON form.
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
              printable(lesson.lessonId) + "\t" + (lesson.hasVideo ? _("video") : _("no video")));
}

void CliOutput::addressLine(const LessonView& lesson) {
    writeLine(printableAddress(lesson.address));
}

void CliOutput::lessonStarted(const DownloadView& download) {
    // In the JSON form, a lesson's start is not reported separately; its progress events follow.
    if (form_ == OutputForm::terminal)
        progress(download);
}

void CliOutput::progress(const DownloadView& download) {
    if (form_ == OutputForm::json) {
        const int percent = percentDone(download.completedBytes, download.totalBytes.value_or(0));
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
    // A form other than JSON or terminal shows no progress.
    if (form_ != OutputForm::terminal)
        return;
    // Kept so terminalResized can redraw the line without a new update.
    lastProgress_ = download;
    drawProgressLine();
}

void CliOutput::terminalResized() {
    if (form_ == OutputForm::terminal && progressShown_)
        drawProgressLine();
}

void CliOutput::drawProgressLine() {
    // One column short of the width, so the cursor never wraps to a new line.
    const std::string line = progressLine(lastProgress_, terminalColumns() - 1);
    std::fputs("\r\x1b[K", out_);
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    progressShown_ = true;
}

void CliOutput::passProgress(const PassProgress& pass) {
    if (form_ != OutputForm::terminal)
        return;
    // An overall line for the lessons running together. It marks a line as shown but leaves
    // lastProgress_ as it was.
    const std::string line = filled(
        _("{1} downloading  {2}/s  {3} left"),
        {std::to_string(pass.running), byteSize(pass.bytesPerSecond), duration(pass.secondsLeft)});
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
            // A lesson can fail before it has a file name; JSON null marks that.
            object["file"] =
                download.fileName.empty() ? Json(nullptr) : Json(printable(download.fileName));
            object["code"] = download.failureCode;
            object["reason_code"] = download.failureReasonCode;
            object["reason"] = printable(download.failureReason);
        } else {
            object["file"] = printable(download.fileName);
            // An unknown size is reported as 0 bytes.
            object["bytes"] = download.totalBytes.value_or(0);
        }
        writeLine(dumped(object));
        return;
    }
    const std::string number = "#" + std::to_string(download.number);
    std::string line;
    switch (end) {
    case LessonEnd::finished:
    case LessonEnd::existing:
        line = filled(end == LessonEnd::finished ? _("{1} downloaded: {2} ({3})")
                                                 : _("{1} already there: {2} ({3})"),
                      {number, shownName(download), byteSize(download.totalBytes.value_or(0))});
        break;
    case LessonEnd::failed: {
        std::string reason = printable(download.failureReason);
        // The engine code is added only when it is not 0.
        if (download.failureCode != 0)
            reason =
                filled(_("{1}, engine code {2}"), {reason, std::to_string(download.failureCode)});
        line = filled(_("{1} failed: {2} ({3})"), {number, shownName(download), reason});
        break;
    }
    }
    writeLine(line);
}

void CliOutput::addressRefreshing(const DownloadView& download) {
    if (form_ == OutputForm::json) {
        Json object = event("address_refresh", download.number);
        object["title"] = printable(download.title);
        object["file"] = printable(download.fileName);
        object["completedBytes"] = download.completedBytes;
        writeLine(dumped(object));
        return;
    }
    writeLine(filled(_("{1} the video address has expired: asking for a new one ({2})"),
                     {"#" + std::to_string(download.number), shownName(download)}));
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
    const std::string finished = std::to_string(tally.finished);
    const std::string existing = std::to_string(tally.existing);
    const std::string failed = std::to_string(tally.failed);
    // Lessons left when the run was stopped, or when a full disk ended it.
    const bool unfinished = interrupted || tally.notDone > 0;
    if (!unfinished) {
        writeLine(filled(_("summary: {1} downloaded, {2} already there, {3} failed (folder {4})"),
                         {finished, existing, failed, printable(folder)}));
        return;
    }
    // A stop chooses the "interrupted" wording; otherwise lessons left undone get the summary
    // wording with the hint to continue.
    writeLine(
        filled(interrupted ? _("interrupted: {1} downloaded, {2} already there, {3} failed, "
                               "{4} not done (folder {5}); run the same command again "
                               "to continue")
                           : _("summary: {1} downloaded, {2} already there, {3} failed, "
                               "{4} not done (folder {5}); run the same command again "
                               "to continue"),
               {finished, existing, failed, std::to_string(tally.notDone), printable(folder)}));
}

void CliOutput::note(const std::string& text) {
    // Cleared even though the note goes to err_, since both streams may write to the same
    // terminal.
    clearProgressLine();
    std::fputs(("coursedl-cli: " + printable(text) + "\n").c_str(), err_);
    std::fflush(err_);
}
