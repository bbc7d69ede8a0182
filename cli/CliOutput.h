#pragma once
// What coursedl-cli prints. Three forms: on a terminal a progress line that changes in
// place plus a line per lesson that ends and a summary; elsewhere only those lines; with
// --json one JSON object a line for every event. Diagnostics go to standard error in all
// three. Every text from the service passes through printable() first, so nothing it
// holds reaches the terminal as a control sequence.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

enum class OutputForm { terminal, plain, json };

// One lesson as the command line shows it; texts in UTF-8.
struct LessonView {
    int number = 0;
    std::string title;
    std::string lessonId;
    bool hasVideo = false;
    std::string address; // the plain video address, when it has one
};

enum class LessonEnd { finished, existing, failed };

// A lesson's download as the command line shows it; texts in UTF-8.
struct DownloadView {
    int number = 0;
    std::string title;
    std::string fileName; // empty before it starts, and for a lesson without an address
    std::optional<std::int64_t> totalBytes;
    std::int64_t completedBytes = 0;
    std::int32_t bytesPerSecond = 0;
    int failureCode = 0;
    const char* failureReasonCode = ""; // "disk_full", ...: the same in every language
    std::string failureReason;          // in the run's language
};

// Several lessons downloading at once, together.
struct PassProgress {
    int running = 0;
    std::int64_t bytesPerSecond = 0;
    std::int64_t secondsLeft = -1; // unknown while a size or the speed is not known
};

struct Tally {
    int finished = 0;
    int existing = 0;
    int failed = 0;
    int notDone = 0; // left when the run was stopped
};

class CliOutput final {
public:
    CliOutput(OutputForm form, std::FILE* out, std::FILE* err);

    OutputForm form() const { return form_; }

    // --json only: a lesson of the course was listed, its address looked up.
    void lessonListed(const LessonView& lesson);
    void addressResolved(const LessonView& lesson);
    // --list and --urls without --json: one line per lesson.
    void listLine(const LessonView& lesson);
    void addressLine(const LessonView& lesson);

    // A lesson's download has started: on a terminal its progress line shows at once.
    void lessonStarted(const DownloadView& download);
    // The running lesson's figures, once a second (the progress line or event).
    void progress(const DownloadView& download);
    // With several lessons at once, on a terminal: one line that changes in place for all
    // of them (how many run, their speed together, the time left).
    void passProgress(const PassProgress& pass);
    void lessonEnded(const DownloadView& download, LessonEnd end);
    // The server refused the lesson's video address (it expired): a new one is asked for
    // and the file continued from it.
    void addressRefreshing(const DownloadView& download);
    void summary(const Tally& tally, const std::string& folder, bool interrupted);

    // A line on standard error, after the progress line is cleared away.
    void note(const std::string& text);

    // The terminal's width changed: the progress line is drawn again to fit it.
    void terminalResized();

private:
    void clearProgressLine();
    void drawProgressLine();
    void writeLine(const std::string& line);
    int terminalColumns() const;

    OutputForm form_;
    std::FILE* out_;
    std::FILE* err_;
    bool progressShown_ = false;
    DownloadView lastProgress_;
};

// The progress line of a lesson for a terminal line of `columns` columns: number, title,
// bar, percentage, sizes, speed and time left. The title is shortened first, then the bar
// and the sizes go; the percentage, the speed and the time left stay as long as they fit.
std::string progressLine(const DownloadView& download, int columns);
