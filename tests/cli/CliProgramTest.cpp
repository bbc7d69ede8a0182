// coursedl-cli as a user runs it: the real program as a child process, against the
// course sandbox in this process (and, for hostile titles, a recording server that plays
// the course service). Waits are on the program's output lines, its end, and the
// sandbox's counters, each with a deadline.

#include "tests/cli/ChildProcess.h"

#include "download/FileNames.h"
#include "sandbox/CourseSandbox.h"
#include "sandbox/PlainCallReplies.h"
#include "tests/support/FileChecks.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/RecordingHttpServer.h"
#include "text/Codepage.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Finds the coursedl-cli binary, which sits in the same folder as the test binary, by reading the
// Linux /proc/self/exe link; the run fails if that link cannot be read.
std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Splits on line feeds, so a final line feed adds no empty entry: "a\nb\n" gives two lines and ""
// gives none. Tests count and compare output lines through this.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first byte sequence in `text` that could steer a terminal: a C0 control other than
// a line feed (and a tab, where allowed), DEL, a C1 control or a bidirectional override
// or isolate, with its offset; empty when there is none.
std::string firstControl(const std::string& text, bool tabAllowed) {
    // Each byte is tested once as the possible start of a sequence, so a multi-byte control is
    // reported at its first byte.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Past the end of the text, the following bytes read as 0. A lone 0xC2 or 0xE2 at the very
        // end therefore matches no range and is not reported.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        // The tab is allowed only where the caller says so, because --list output separates its
        // columns with tabs. The two-byte range is U+0080 to U+009F in UTF-8, and the three-byte
        // ranges are U+202A to U+202E and U+2066 to U+2069.
        const bool control = (byte < 0x20 && byte != '\n' && !(tabAllowed && byte == '\t')) ||
                             byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F) ||
                             (byte == 0xE2 && next == 0x80 && third >= 0xAA && third <= 0xAE) ||
                             (byte == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9);
        // The result is meant to be read in a failed expectation. For example, an ESC at the start
        // of the text gives "byte 27 at 0".
        if (control)
            return "byte " + std::to_string(byte) + " at " + std::to_string(i);
    }
    return {};
}

// Each test gets its own sandbox and its own temporary root folder. Subclasses change the sandbox
// through sandboxOptions, and CliHostileTitles changes the service through serviceHost.
class CliTest : public ::testing::Test {
protected:
    // This is virtual and is called from SetUp rather than from a constructor, so an override in a
    // subclass takes effect. Port 0 lets the sandbox take a free port, which host() then reports.
    virtual SandboxOptions sandboxOptions() const {
        SandboxOptions options;
        options.port = 0;
        options.videoSize = 300 * 1024;
        return options;
    }

    // The options are stored in options_ because videoBytes later needs the same videoSize the
    // sandbox serves.
    void SetUp() override {
        options_ = sandboxOptions();
        sandbox_ = std::make_unique<CourseSandbox>(options_);
        ASSERT_TRUE(sandbox_->start());
        // The process id and test name keep runs and tests apart. The remove_all clears anything
        // left by an earlier run that did not reach TearDown.
        root_ = fs::temp_directory_path() /
                ("coursedl-cli-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // folder_ is only a path at this point. Tests that need it to exist create it themselves,
        // and the others check that the program makes it.
        folder_ = root_ / "out";
    }

    void TearDown() override { fs::remove_all(root_); }

    // This is the introduction-page address the program parses the course id from. It names the
    // sandbox, but the calls go wherever --service points.
    std::string courseAddress(std::string_view courseId) const {
        return "http://" + sandbox_->host() + "/course/introduction/" + std::string(courseId) +
               ".htm";
    }

    // The program with `arguments` after "--service <the sandbox>".
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments,
                                        ChildProcess::Setup setup = {}) const {
        // The caller's Setup keeps its other fields, such as workingFolder or outputOnTerminal.
        // Only program and arguments are overwritten.
        setup.program = programFolder() + "/coursedl-cli";
        // --service always comes first, so the caller's arguments follow it. Tests that must leave
        // --service out, or give it twice, build their Setup themselves.
        setup.arguments = {"--service", serviceHost()};
        setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
        // The result is only EXPECTed, not asserted, so the test goes on and later checks report
        // what the program did.
        auto child = std::make_unique<ChildProcess>(setup);
        EXPECT_TRUE(child->started());
        return child;
    }
    // CliHostileTitles overrides this so the program talks to its recording server instead of the
    // sandbox.
    virtual std::string serviceHost() const { return sandbox_->host(); }

    // The fixed quality argument must match the path the sandbox serves by default. Otherwise
    // videoBytes would compute contents for a different file than the one downloaded.
    static std::string videoPath(std::string_view courseId, std::string_view lessonId) {
        return CourseSandbox::videoPath(courseId, lessonId, 4);
    }
    // This gives the exact bytes the sandbox sends for that path and size. holds() compares a
    // downloaded file against them.
    std::string videoBytes(std::string_view courseId, std::string_view lessonId) const {
        return CourseSandbox::videoContent(videoPath(courseId, lessonId), options_.videoSize);
    }
    // Lesson `number` of the generated course.
    static std::string generatedId(int number) { return std::to_string(3000000 + number); }
    // This must match the program's unnumbered file name for the generated course's titles, title
    // plus ".mp4", character for character.
    static std::string generatedFile(int number) {
        return "第" + std::to_string(number) + "讲 Video lesson " + std::to_string(number) +
               " 演示.mp4";
    }

    // This is copied from sandboxOptions() in SetUp. Tests that rebuild the sandbox edit it first,
    // so videoBytes keeps matching the rebuilt sandbox.
    SandboxOptions options_;
    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path root_;
    fs::path folder_;
};

// ---- The sample course --------------------------------------------------------------

using CliSampleCourse = CliTest;

// --list and --urls only parse the course, and the last check proves that neither one fetches a
// video.
TEST_F(CliSampleCourse, ListAndUrlsShowTheLessonsAndTheirPlainAddresses) {
    // Each --list line holds the number, title, lesson id and whether there is a video, separated
    // by tabs. Lesson 4 is the sample course's lesson without a video.
    const auto list = start({"--list", courseAddress(CourseSandbox::sampleCourseId)});
    EXPECT_EQ(list->finish(), 0) << list->errors();
    EXPECT_EQ(list->output(), "1\t第一讲 课程介绍\t1002185001\tvideo\n"
                              "2\tLesson 2 - Getting Started\t1002185002\tvideo\n"
                              "3\t第三讲 数据结构（上）\t1002185003\tvideo\n"
                              "4\t课堂讨论：答疑\t1002185004\tno video\n"
                              "5\t第五讲 C++ 与 Qt 编程\t1002185005\tvideo\n");

    // A lesson without a video counts as failed; the others are printed all the same.
    const auto urls = start({"--urls", "-q", "2", courseAddress(CourseSandbox::sampleCourseId)});
    // Status 1 means at least one lesson failed. That is lesson 4 here, yet the other four
    // addresses are still printed.
    EXPECT_EQ(urls->finish(), 1);
    std::string expected;
    // Lesson 4 is left out of the expected output. The 2 given to videoPath mirrors "-q 2", so the
    // quality option is shown to reach the address.
    for (const char* id : {"1002185001", "1002185002", "1002185003", "1002185005"})
        expected += "http://" + sandbox_->host() +
                    CourseSandbox::videoPath(CourseSandbox::sampleCourseId, id, 2) + "\n";
    EXPECT_EQ(urls->output(), expected);
    EXPECT_NE(urls->errors().find("lesson 4 has no video address"), std::string::npos)
        << urls->errors();

    // "-i 2-3" is an inclusive range, so exactly lessons 2 and 3 give a line each.
    const auto chosen =
        start({"--urls", "-i", "2-3", courseAddress(CourseSandbox::sampleCourseId)});
    EXPECT_EQ(chosen->finish(), 0);
    EXPECT_EQ(linesOf(chosen->output()).size(), 2u);
    // Neither asks for a video.
    EXPECT_EQ(sandbox_->videoRequests(), 0);
}

TEST_F(CliSampleCourse, ALessonWithoutVideoFailsAndTheOthersStillDownload) {
    // A relative folder is taken from where the program runs.
    fs::create_directories(root_ / "work");
    // The child runs in root_/work, so the relative -o "videos/../out" resolves to root_/work/out.
    ChildProcess::Setup setup;
    setup.workingFolder = (root_ / "work").string();
    const auto run =
        start({"-o", "videos/../out", courseAddress(CourseSandbox::sampleCourseId)}, setup);
    // The status is 1 only because of lesson 4; the four lessons with a video are still
    // downloaded.
    EXPECT_EQ(run->finish(), 1) << run->errors();
    // The summary line prints this resolved folder, not the relative text that was given.
    const fs::path folder = root_ / "work" / "out";
    // 300.0 KiB comes from the sandbox's 300 * 1024 byte videos. Lines appear in course order,
    // including the failed lesson.
    EXPECT_EQ(run->output(), "#1 downloaded: 第一讲 课程介绍.mp4 (300.0 KiB)\n"
                             "#2 downloaded: Lesson 2 - Getting Started.mp4 (300.0 KiB)\n"
                             "#3 downloaded: 第三讲 数据结构（上）.mp4 (300.0 KiB)\n"
                             "#4 failed: 课堂讨论：答疑 (no video address)\n"
                             "#5 downloaded: 第五讲 C++ 与 Qt 编程.mp4 (300.0 KiB)\n"
                             "summary: 4 downloaded, 0 already there, 1 failed (folder " +
                                 folder.string() + ")\n");
    // Only the four lessons with a video produce a file; the failed lesson leaves nothing behind.
    EXPECT_EQ(namesIn(folder),
              (std::set<std::string>{"第一讲 课程介绍.mp4", "Lesson 2 - Getting Started.mp4",
                                     "第三讲 数据结构（上）.mp4", "第五讲 C++ 与 Qt 编程.mp4"}));
    EXPECT_TRUE(holds(folder / "第五讲 C++ 与 Qt 编程.mp4",
                      videoBytes(CourseSandbox::sampleCourseId, "1002185005")));
    // Only "out" is in the work folder, so the "videos" part of the path was never created along
    // the way.
    EXPECT_EQ(namesIn(root_ / "work"), std::set<std::string>{"out"});
}

TEST_F(CliSampleCourse, BadInputEndsWithStatusTwoAndAReason) {
    // Most cases point at the sample course, and only the option under test is wrong.
    const std::string sample = courseAddress(CourseSandbox::sampleCourseId);
    fs::create_directories(root_);
    // A regular file in place of the output folder gives the case where the folder cannot be made.
    std::ofstream(root_ / "a-file") << "not a folder";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string said; // on standard error
    };
    // Each row gives the arguments, the expected status and a text that must appear somewhere in
    // standard error. Status 2 is for bad input, and the last row shows that choosing nothing is
    // not a failure.
    const Case cases[] = {
        {{"http://" + sandbox_->host() + "/course/1455026"}, 2, "no course id"},
        {{"-l", courseAddress("999")}, 2, "reply holds no lessons"},
        {{"-l", courseAddress("1455026&c0-param1=number:1")}, 2, "may hold only"},
        {{"--service", "127.0.0.1:1", "-l", sample},
         2,
         "cannot reach the course service 127.0.0.1:1 (cannot connect)"},
        {{"--service", "a/b", "-l", sample}, 2, "--service"},
        {{"-q", "7", "-l", sample}, 2, "--quality"},
        {{"-q", "x", "-l", sample}, 2, "--quality"},
        {{"-j", "0", "-l", sample}, 2, "--jobs"},
        {{"--jobs", "9", "-l", sample}, 2, "--jobs"},
        {{"--limit-rate", "1.5M", "-l", sample}, 2, "--limit-rate"},
        {{"--limit-rate", "3G", "-l", sample}, 2, "--limit-rate"},
        {{"-i", "3-1", "-l", sample}, 2, "backwards"},
        {{"-i", "0", "-l", sample}, 2, "--lessons"},
        {{"-i", "2,9", "-l", sample}, 2, "the course has 5 lessons"},
        {{"-l", "--urls", sample}, 2, "cannot be used together"},
        {{"-l"}, 2, "a course address is needed"},
        {{"--bogus", sample}, 2, "unknown option: --bogus"},
        // An unknown option is told before a missing address.
        {{"--bogus"}, 2, "unknown option: --bogus"},
        {{sample, sample}, 2, "only one course address"},
        {{"-o", (root_ / "文件夹😀").string(), sample}, 2, "code page 936"},
        {{"-o", (root_ / "a-file").string(), sample}, 2, "the output folder cannot be made"},
        {{"-o", (root_ / std::string(200, 'a') / std::string(60, 'b')).string(), sample},
         2,
         "too long"},
        // Lessons from 10 on, of a course of 5: nothing to do, and nothing failed.
        {{"-i", "10-", "-o", folder_.string(), sample}, 0, "no lesson chosen"},
    };
    // The cases run one after another against the same sandbox, so the video request count checked
    // at the end covers all of them.
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        // The argument list is shown in any failure message, so the failing row can be recognised.
        SCOPED_TRACE(shown);
        ChildProcess::Setup setup;
        setup.program = programFolder() + "/coursedl-cli";
        setup.arguments = c.arguments;
        // The sandbox is added as the service unless the row names its own. The two inserts at the
        // front run in reverse order, so "--service" ends up before the host.
        if (c.arguments.front() != "--service") {
            setup.arguments.insert(setup.arguments.begin(), sandbox_->host());
            setup.arguments.insert(setup.arguments.begin(), "--service");
        }
        ChildProcess run(setup);
        EXPECT_EQ(run.finish(), c.status);
        EXPECT_NE(run.errors().find(c.said), std::string::npos) << run.errors();
        // A rejected run must print nothing on standard output, only its reason on standard error.
        if (c.status == 2) {
            EXPECT_EQ(run.output(), "");
        }
    }
    // Of all the rows, only the last one makes a folder, and the program creates it even with no
    // lesson chosen. The emoji folder, the too-long path and a folder in place of a-file never
    // appear.
    EXPECT_EQ(namesIn(root_), (std::set<std::string>{"a-file", "out"}));
    EXPECT_EQ(sandbox_->videoRequests(), 0);
}

// The service is --service, else a non-empty COURSEDL_SERVICE: either reaches the sandbox
// on its free port, and a service that cannot be reached is named in the reason.
TEST_F(CliSampleCourse, TheServiceIsTheOptionElseTheEnvironment) {
    // host() is the sandbox's HOST:PORT, so it works both as an option value and as an environment
    // value.
    const std::string sandbox = sandbox_->host();
    // The port comes from the closedLoopbackPort support helper, so connecting to it is expected
    // to be refused.
    const std::string closed = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    // The reason names the service actually used, which shows whether the option or the
    // environment won.
    const std::string unreachable =
        "cannot reach the course service " + closed + " (cannot connect)";
    struct Case {
        std::optional<std::string> option;
        std::optional<std::string> environment; // nothing: not set
        int status;
        std::string said; // on standard error
    };
    const Case cases[] = {
        {std::nullopt, sandbox, 0, ""},
        {sandbox, closed, 0, ""},
        {sandbox, "not/a/host", 0, ""},
        {closed, "", 2, unreachable},
        {std::nullopt, closed, 2, unreachable},
        {std::nullopt, "http://" + sandbox, 2, "COURSEDL_SERVICE: not a HOST or HOST:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("--service " + c.option.value_or("(none)") +
                     ", COURSEDL_SERVICE=" + c.environment.value_or("(not set)"));
        ChildProcess::Setup setup;
        setup.program = programFolder() + "/coursedl-cli";
        // Rows without an option leave --service out entirely, so only the environment can choose
        // the service.
        if (c.option)
            setup.arguments = {"--service", *c.option};
        setup.arguments.push_back("-l");
        // The address names the sandbox too: only the service decides where the calls go.
        setup.arguments.push_back(courseAddress(CourseSandbox::sampleCourseId));
        // A nullopt entry leaves COURSEDL_SERVICE unset in the child, which is not the same as
        // setting it to the empty string.
        setup.environment["COURSEDL_SERVICE"] = c.environment;
        // The sandbox's call count before the run shows whether this row's calls reached the
        // sandbox or went elsewhere.
        const std::size_t callsBefore = sandbox_->plainCalls().size();
        ChildProcess run(setup);
        EXPECT_EQ(run.finish(), c.status) << run.errors();
        EXPECT_NE(run.errors().find(c.said), std::string::npos) << run.errors();
        // A successful run lists the five sample lessons, and they must have come from the
        // sandbox.
        if (c.status == 0) {
            EXPECT_EQ(linesOf(run.output()).size(), 5u) << run.output();
            EXPECT_GT(sandbox_->plainCalls().size(), callsBefore);
        } else {
            // Failing rows give no output and send the sandbox no call, so the option or variable
            // really chose the service.
            EXPECT_EQ(run.output(), "");
            EXPECT_EQ(sandbox_->plainCalls().size(), callsBefore);
        }
    }
}

// A service that never answers: Ctrl-C still ends the program at once, with 130.
TEST_F(CliSampleCourse, CtrlCWhileTheServiceKeepsSilentEndsTheRun) {
    // This server accepts requests but never replies, so the program stays blocked in its first
    // course-service call.
    RecordingHttpServer silent;
    silent.setDefaultReply(ScriptedReply().silent());
    ChildProcess::Setup setup;
    setup.program = programFolder() + "/coursedl-cli";
    setup.arguments = {"--service", silent.hostPort(), "-o", folder_.string(),
                       "http://" + silent.hostPort() + "/course/introduction/1455026.htm"};
    ChildProcess run(setup);
    // The signal is sent only once the request has arrived, so it lands while the program waits on
    // the reply.
    ASSERT_TRUE(silent.waitForRequests(1, 10s));
    run.sendSignal(SIGINT);
    // 130 is the usual 128 plus SIGINT's number, 2. The 10 s deadline shows the program does not
    // wait for the silent reply.
    EXPECT_EQ(run.finish(10s), 130);
    // The reason names the parsing stage, and standard output stays empty because no lesson was
    // reached.
    EXPECT_NE(run.errors().find("stopped while parsing"), std::string::npos) << run.errors();
    EXPECT_EQ(run.output(), "");
}

// ---- A generated course -------------------------------------------------------------

class CliGeneratedCourse : public CliTest {
protected:
    // Four generated lessons let the test choose some and leave others out.
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = CliTest::sandboxOptions();
        options.generatedLessons = 4;
        return options;
    }
};

TEST_F(CliGeneratedCourse, DownloadsOnlyTheChosenLessonsIntoTheCurrentFolder) {
    // Without -o, the program saves into its working folder, which is folder_ here.
    fs::create_directories(folder_);
    ChildProcess::Setup setup;
    setup.workingFolder = folder_.string();
    // "-i 1,3" is a list and not a range, so lesson 2 is skipped along with lesson 4.
    const auto run = start({"-i", "1,3", courseAddress(CourseSandbox::generatedCourseId)}, setup);
    EXPECT_EQ(run->finish(), 0) << run->errors();
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{generatedFile(1), generatedFile(3)}));
    for (int number : {1, 3})
        EXPECT_TRUE(holds(folder_ / generatedFile(number),
                          videoBytes(CourseSandbox::generatedCourseId, generatedId(number))));
    // 2 * 300 KiB is 614400 bytes. Any byte of lessons 2 or 4 being sent would exceed it.
    EXPECT_EQ(sandbox_->videoBytesSent(), 2 * options_.videoSize);
    const auto lines = linesOf(run->output());
    // There are two downloaded lines and one summary, with no line for the unchosen lessons.
    ASSERT_EQ(lines.size(), 3u) << run->output();
    EXPECT_EQ(lines[0], "#1 downloaded: " + generatedFile(1) + " (300.0 KiB)");
    EXPECT_EQ(lines[1], "#3 downloaded: " + generatedFile(3) + " (300.0 KiB)");
    EXPECT_EQ(lines[2],
              "summary: 2 downloaded, 0 already there, 0 failed (folder " + folder_.string() + ")");
    // Tabs are not allowed here, because neither download lines nor errors have any reason to
    // carry them.
    EXPECT_EQ(firstControl(run->output() + run->errors(), false), "");
}

// Three lessons at once: three video replies run side by side and no more, the first
// three lessons are the first asked for, every file is exact, and each lesson has its
// line as it ends.
class CliSeveralAtOnce : public CliTest {
protected:
    // 192 KiB at 256 KiB/s per connection takes about 0.75 s a file. That is long enough for three
    // replies from "-j 3" to overlap.
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = CliTest::sandboxOptions();
        options.generatedLessons = 6;
        options.videoSize = 192 * 1024;
        options.rateLimitPerConnection = 256 * 1024;
        return options;
    }
};

TEST_F(CliSeveralAtOnce, ThreeJobsRunThreeFilesAtOnceAndEveryFileIsExact) {
    const auto run =
        start({"-j", "3", "-o", folder_.string(), courseAddress(CourseSandbox::generatedCourseId)});
    EXPECT_EQ(run->finish(), 0) << run->errors();
    // The sandbox's peak count of video replies at once proves that at least three ran together.
    EXPECT_GE(sandbox_->peakVideoRepliesInProgress(), 3);
    std::vector<std::string> firstAsked;
    // This records each video GET in order of first appearance and drops repeats, so each lesson
    // is counted once.
    for (const std::string& entry : sandbox_->journal()) {
        if (entry.starts_with("GET ") &&
            std::find(firstAsked.begin(), firstAsked.end(), entry) == firstAsked.end())
            firstAsked.push_back(entry);
    }
    // Six distinct GETs mean every lesson's video was asked for.
    ASSERT_EQ(firstAsked.size(), 6u);
    // The first three are compared as a set, because the order among requests started together is
    // not fixed.
    std::set<std::string> firstThree(firstAsked.begin(), firstAsked.begin() + 3);
    std::set<std::string> expected;
    for (int number = 1; number <= 3; ++number)
        expected.insert("GET " + videoPath(CourseSandbox::generatedCourseId, generatedId(number)));
    EXPECT_EQ(firstThree, expected);
    // Each file must hold exactly its own lesson's bytes, which also shows that concurrent writes
    // did not mix files.
    for (int number = 1; number <= 6; ++number)
        EXPECT_TRUE(holds(folder_ / generatedFile(number),
                          videoBytes(CourseSandbox::generatedCourseId, generatedId(number))))
            << number;
    EXPECT_EQ(namesIn(folder_).size(), 6u);
    const auto lines = linesOf(run->output());
    // Six lesson lines plus the summary; lesson lines are not compared, since with several jobs
    // they come in order of completion.
    ASSERT_EQ(lines.size(), 7u) << run->output();
    EXPECT_EQ(lines[6],
              "summary: 6 downloaded, 0 already there, 0 failed (folder " + folder_.string() + ")");
}

// The course's title, which the first file may need for its folder, is asked for beside
// the course plan: the introduction page is asked for before the slow plan is answered.
TEST_F(CliTest, TheCourseTitleIsAskedForBesideTheCoursePlan) {
    // The sandbox SetUp started is replaced by one with 300 ms latency. The edit to options_ also
    // keeps videoBytes in step.
    options_.generatedLessons = 2;
    options_.latencyMs = 300;
    options_.videoSize = 1024;
    sandbox_ = std::make_unique<CourseSandbox>(options_);
    ASSERT_TRUE(sandbox_->start());
    const std::string id(CourseSandbox::generatedCourseId);
    const auto run = start({"-o", folder_.string(), courseAddress(id)});
    EXPECT_EQ(run->finish(), 0) << run->errors();
    const std::vector<std::string> journal = sandbox_->journal();
    const auto page =
        std::find(journal.begin(), journal.end(), "PAGE /course/introduction/" + id + ".htm");
    const auto plan = std::find(journal.begin(), journal.end(), "ANSWER getPlanCourseDetail");
    ASSERT_NE(page, journal.end());
    ASSERT_NE(plan, journal.end());
    // If the page were asked for only after the plan, it would come later in the journal, after
    // the plan's 300 ms reply.
    EXPECT_LT(page, plan);
}

// Downloads start while the parse goes on: with 60 lessons and 20 ms a call, the first
// video is asked for before the last lesson's video information is answered (as the
// sandbox saw them come and go), and the lessons still end in course order.
TEST_F(CliTest, TheFirstDownloadStartsWhileTheParseGoesOn) {
    // 60 lessons at 20 ms a call make the parse last long enough for a download to start inside
    // it.
    options_.generatedLessons = 60;
    options_.latencyMs = 20;
    options_.videoSize = 16 * 1024;
    sandbox_ = std::make_unique<CourseSandbox>(options_);
    ASSERT_TRUE(sandbox_->start());
    const auto run =
        start({"-o", folder_.string(), courseAddress(CourseSandbox::generatedCourseId)});
    EXPECT_EQ(run->finish(), 0) << run->errors();
    const std::vector<std::string> journal = sandbox_->journal();
    const auto firstVideo = std::find_if(
        journal.begin(), journal.end(), [](const std::string& e) { return e.starts_with("GET "); });
    // Searching from the back finds the last video information reply.
    const auto lastInfo = std::find(journal.rbegin(), journal.rend(), "ANSWER getVideoLearnInfo");
    ASSERT_NE(firstVideo, journal.end());
    ASSERT_NE(lastInfo, journal.rend());
    // For a reverse iterator to index k, rend() minus it is k + 1, so subtracting 1 gives k. For
    // example, a last reply at index 40 gives 40, and the first GET must come before it.
    EXPECT_LT(firstVideo - journal.begin(), journal.rend() - lastInfo - 1);
    const auto lines = linesOf(run->output());
    // There are 60 lesson lines plus the summary. The loop checks that they stay in course order
    // even though downloads overlapped the parse.
    ASSERT_EQ(lines.size(), 61u) << run->output();
    for (int number = 1; number <= 60; ++number) {
        EXPECT_EQ(lines[number - 1], "#" + std::to_string(number) +
                                         " downloaded: " + generatedFile(number) + " (16.0 KiB)");
        EXPECT_TRUE(holds(folder_ / generatedFile(number),
                          videoBytes(CourseSandbox::generatedCourseId, generatedId(number))))
            << number;
    }
}

// ---- A slow course: stopping and continuing -----------------------------------------

class CliSlowCourse : public CliTest {
protected:
    // Three slow files give the test time to interrupt the run partway through the second one.
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = CliTest::sandboxOptions();
        options.generatedLessons = 3;
        // Two connections of 512 KiB/s each: about two seconds a file.
        options.videoSize = 2 * 1024 * 1024;
        options.rateLimitPerConnection = 512 * 1024;
        return options;
    }
};

// The first run is stopped during lesson 2. A second identical run must skip lesson 1, resume
// lesson 2 and fetch lesson 3.
TEST_F(CliSlowCourse, AStoppedRunIsContinuedByTheNextOne) {
    const std::string address = courseAddress(CourseSandbox::generatedCourseId);
    const std::int64_t size = options_.videoSize;
    // This counts the bytes the sandbox has sent for one lesson's video path, across all runs so
    // far.
    const auto served = [&](int number) {
        return sandbox_->videoBytesSent(
            videoPath(CourseSandbox::generatedCourseId, generatedId(number)));
    };
    {
        const auto first = start({"-o", folder_.string(), address});
        // Waiting for lesson 1's line makes sure one file is complete before the stop.
        ASSERT_TRUE(first->waitForOutput("#1 downloaded: ")) << first->output() << first->errors();
        // Well into the second file, and far from its end.
        ASSERT_TRUE(first->readUntil([&] { return served(2) >= size / 4; }));
        // Under 1.5 MiB sent means the stop falls well before lesson 2 ends, so the second run has
        // something to continue.
        ASSERT_LT(served(2), size * 3 / 4);
        first->sendSignal(SIGINT);
        // SIGINT ends the run with 130 rather than the 0 or 1 of a finished run.
        EXPECT_EQ(first->finish(), 130) << first->errors();
        const auto lines = linesOf(first->output());
        // The output holds lesson 1's line and the interrupted summary. "2 not done" counts
        // lessons 2 and 3.
        ASSERT_EQ(lines.size(), 2u) << first->output();
        EXPECT_EQ(lines[1], "interrupted: 1 downloaded, 0 already there, 0 failed, 2 not done "
                            "(folder " +
                                folder_.string() + "); run the same command again to continue");
    }
    // The partial download of lesson 2 is kept under its final name, while lesson 3 was never
    // started.
    EXPECT_TRUE(fs::exists(folder_ / generatedFile(2)));
    EXPECT_FALSE(fs::exists(folder_ / generatedFile(3)));

    // These snapshots separate what the second run fetches from what the first already sent.
    const std::int64_t firstFileBefore = served(1);
    const std::int64_t secondFileBefore = served(2);
    const auto second = start({"-o", folder_.string(), address});
    EXPECT_EQ(second->finish(), 0) << second->errors();
    // Lesson 1 is reported as already there with its full 2.0 MiB. Lesson 2, though resumed, is
    // reported as downloaded.
    EXPECT_EQ(second->output(), "#1 already there: " + generatedFile(1) + " (2.0 MiB)\n" +
                                    "#2 downloaded: " + generatedFile(2) + " (2.0 MiB)\n" +
                                    "#3 downloaded: " + generatedFile(3) + " (2.0 MiB)\n" +
                                    "summary: 2 downloaded, 1 already there, 0 failed (folder " +
                                    folder_.string() + ")\n");
    // The first file was not fetched again, the second was continued where the first run
    // stopped, and the third was fetched whole.
    EXPECT_EQ(served(1), firstFileBefore);
    // Fewer than 2 MiB sent in the second run means lesson 2 was continued and not fetched from
    // its start.
    EXPECT_LT(served(2) - secondFileBefore, size);
    // Lesson 3 was never started before, so at least its whole size must have been sent.
    EXPECT_GE(served(3), size);
    EXPECT_EQ(namesIn(folder_),
              (std::set<std::string>{generatedFile(1), generatedFile(2), generatedFile(3)}));
    for (int number : {1, 2, 3})
        EXPECT_TRUE(holds(folder_ / generatedFile(number),
                          videoBytes(CourseSandbox::generatedCourseId, generatedId(number))));
}

// ---- JSON lines ---------------------------------------------------------------------

// The sample course at about a second and a half a file, so that progress is reported.
class CliSlowSampleCourse : public CliTest {
protected:
    // 1.5 MiB at 1 MiB/s is about 1.5 s a file, long enough for progress events.
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = CliTest::sandboxOptions();
        options.videoSize = 1536 * 1024;
        options.rateLimitPerConnection = 1024 * 1024;
        return options;
    }
};

// The fields of each event as the README documents them: name and the JSON types allowed.
using Schema = std::map<std::string, std::vector<Json::value_t>>;
// The map is built once on first use. Numbers accept both integer kinds because the JSON library
// reads a non-negative integer as number_unsigned. A fractional value, such as a percent of 12.5,
// is number_float and fails.
const std::map<std::string, Schema>& documentedEvents() {
    using T = Json::value_t;
    const std::vector<T> number = {T::number_unsigned, T::number_integer};
    const std::vector<T> text = {T::string};
    const std::vector<T> truth = {T::boolean};
    // totalBytes and secondsLeft may be null. A failed event's file may be null, as it is for a
    // lesson with no video address.
    static const std::map<std::string, Schema> events = {
        {"lesson", {{"event", text}, {"number", number}, {"title", text}, {"lessonId", text}}},
        {"address", {{"event", text}, {"number", number}, {"found", truth}, {"url", text}}},
        {"progress",
         {{"event", text},
          {"number", number},
          {"file", text},
          {"completedBytes", number},
          {"totalBytes", {T::number_unsigned, T::number_integer, T::null}},
          {"bytesPerSecond", number},
          {"percent", number},
          {"secondsLeft", {T::number_unsigned, T::number_integer, T::null}}}},
        {"finished",
         {{"event", text}, {"number", number}, {"title", text}, {"file", text}, {"bytes", number}}},
        {"existing",
         {{"event", text}, {"number", number}, {"title", text}, {"file", text}, {"bytes", number}}},
        {"failed",
         {{"event", text},
          {"number", number},
          {"title", text},
          {"file", {T::string, T::null}},
          {"code", number},
          {"reason_code", text},
          {"reason", text}}},
        {"summary",
         {{"event", text},
          {"finished", number},
          {"existing", number},
          {"failed", number},
          {"notDone", number},
          {"interrupted", truth},
          {"folder", text}}},
    };
    return events;
}

// Whether `object` is one of the documented events with exactly its fields ("url" only
// when "found").
::testing::AssertionResult followsSchema(const Json& object) {
    // An object without a string "event" fails here, before its fields are looked at.
    if (!object.is_object() || !object.contains("event") || !object["event"].is_string())
        return ::testing::AssertionFailure() << "no event name: " << object.dump();
    const auto found = documentedEvents().find(object["event"].get<std::string>());
    if (found == documentedEvents().end())
        return ::testing::AssertionFailure() << "undocumented event: " << object.dump();
    for (const auto& [field, types] : found->second) {
        // "url" is optional only when "found" is missing or false. For example,
        // {"event":"address","number":4,"found":false} passes, and adding a "url" to it fails.
        const bool optional = field == "url" && !object.value("found", false);
        if (!object.contains(field)) {
            if (optional)
                continue;
            return ::testing::AssertionFailure() << "no " << field << ": " << object.dump();
        }
        // Reaching this point with optional still set means the url is present although found is
        // false.
        if (optional)
            return ::testing::AssertionFailure() << "a url without found: " << object.dump();
        if (std::find(types.begin(), types.end(), object[field].type()) == types.end())
            return ::testing::AssertionFailure() << field << " of a wrong type: " << object.dump();
    }
    // Fields not in the schema fail too, so an event's fields must match the schema exactly.
    for (const auto& [field, value] : object.items()) {
        if (!found->second.contains(field))
            return ::testing::AssertionFailure()
                   << "undocumented " << field << ": " << object.dump();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(CliSlowSampleCourse, JsonLinesFollowTheDocumentedSchema) {
    // The time is taken before the run starts, to bound how many progress events may be sent.
    const auto began = std::chrono::steady_clock::now();
    const auto run =
        start({"--json", "-o", folder_.string(), courseAddress(CourseSandbox::sampleCourseId)});
    // Status 1 is expected because lesson 4 of the sample course has no video.
    EXPECT_EQ(run->finish(), 1) << run->errors();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::vector<Json> events;
    for (const std::string& line : linesOf(run->output())) {
        // The check uses accept before parse, so a malformed line fails the assertion instead of
        // throwing.
        ASSERT_TRUE(Json::accept(line)) << line;
        events.push_back(Json::parse(line));
        ASSERT_TRUE(followsSchema(events.back()));
    }
    ASSERT_FALSE(events.empty());
    // Events are grouped by name, and each group keeps the order of the output.
    std::map<std::string, std::vector<Json>> byName;
    for (const Json& event : events)
        byName[event["event"].get<std::string>()].push_back(event);

    ASSERT_EQ(byName["lesson"].size(), 5u);
    EXPECT_EQ(byName["lesson"][2]["title"], "第三讲 数据结构（上）");
    EXPECT_EQ(byName["lesson"][2]["lessonId"], "1002185003");
    ASSERT_EQ(byName["address"].size(), 5u);
    for (const Json& address : byName["address"]) {
        // Lesson 4 is the only one whose address must be reported as not found.
        const bool video = address["number"] != 4;
        EXPECT_EQ(address["found"], video);
        if (video) {
            // rfind from position 0 is a starts-with test. It shows the url points at the sandbox.
            EXPECT_EQ(address["url"].get<std::string>().rfind("http://" + sandbox_->host(), 0), 0u);
        }
    }
    std::vector<int> finished;
    for (const Json& event : byName["finished"]) {
        // The numbers are kept in the order the finished events came, so the comparison also
        // checks course order.
        finished.push_back(event["number"]);
        EXPECT_EQ(event["bytes"], options_.videoSize);
    }
    EXPECT_EQ(finished, (std::vector<int>{1, 2, 3, 5}));
    ASSERT_EQ(byName["failed"].size(), 1u);
    EXPECT_EQ(byName["failed"][0]["number"], 4);
    // Code 0 and reason_code "no_video_address" describe a lesson that failed without any download
    // attempt.
    EXPECT_EQ(byName["failed"][0]["code"], 0);
    EXPECT_TRUE(byName["failed"][0]["file"].is_null());
    EXPECT_EQ(byName["failed"][0]["reason_code"], "no_video_address");
    EXPECT_EQ(byName["failed"][0]["reason"], "no video address");

    // Progress at most once a second, with figures that fit together.
    const auto& progress = byName["progress"];
    EXPECT_GE(progress.size(), 1u);
    // With at most one event a second, a run of 6.2 s allows 7 events, the extra one covering a
    // report at the start.
    EXPECT_LE(static_cast<double>(progress.size()), seconds + 1);
    for (const Json& event : progress) {
        EXPECT_GE(event["percent"], 0);
        EXPECT_LE(event["percent"], 100);
        if (!event["totalBytes"].is_null()) {
            EXPECT_LE(event["completedBytes"], event["totalBytes"]);
        }
    }

    // The summary must be the last line and must appear only once.
    const Json& summary = events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["finished"], 4);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["notDone"], 0);
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_EQ(summary["folder"], folder_.string());
    EXPECT_EQ(byName["summary"].size(), 1u);
}

// ---- Titles that try to steer the terminal or leave the folder ------------------------

class CliHostileTitles : public CliTest {
protected:
    // 256 KiB at 192 KiB/s is over a second a file, so progress lines reach the terminal and the
    // "% " check has something to find.
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = CliTest::sandboxOptions();
        options.generatedLessons = 4;
        options.videoSize = 256 * 1024;
        options.rateLimitPerConnection = 192 * 1024;
        return options;
    }

    // The sandbox from CliTest::SetUp still serves the videos. This server only answers the
    // course-service calls.
    void SetUp() override {
        CliTest::SetUp();
        // The course service is played by a server of its own: the course plan lists the
        // generated course's lessons under hostile titles, and the video information
        // points to the sandbox's files.
        server_.setResponder([this](const std::string& request) {
            // Every call is answered by its method name. A video information call is matched to a
            // lesson by its param0.
            const PlainCall call = parsePlainCallBody(splitRequest(request).body);
            std::string body;
            if (call.methodName == "getPlanCourseDetail") {
                // The plan reply uses the hostile titles under the generated course's ids, so the
                // sandbox's video paths still match.
                body = coursePlanReply(call, CourseSandbox::generatedCourseId, lessons());
            } else {
                // A call for an unknown lesson id gets an empty body.
                for (const SampleLesson& lesson : lessons()) {
                    if (lesson.id == call.param0)
                        body = videoInfoReply(call, sandbox_->host(),
                                              CourseSandbox::generatedCourseId, lesson);
                }
            }
            return ScriptedReply().withBody(body);
        });
    }

    // start() then passes this server as --service, while the address still names it too.
    std::string serviceHost() const override { return server_.hostPort(); }

    // Each title carries a different kind of trouble: terminal escapes and a bell, a relative
    // path, raw controls including a two-byte C1 sequence, and a bidirectional override before a
    // path separator.
    static std::vector<SampleLesson> lessons() {
        return {
            {generatedId(1), "\x1b]0;owned\x07Title\x1b[2J", true},
            {generatedId(2), "../../escape", true},
            {generatedId(3),
             "tab\there\rret\x7f"
             "del\xC2\x9B"
             "6n",
             true},
            {generatedId(4), "\xE2\x80\xAEgnp.exe/a", true},
        };
    }

    // The server belongs to the fixture and exists before SetUp, which only installs its
    // responder.
    RecordingHttpServer server_;
};

TEST_F(CliHostileTitles, NeverReachTheTerminalRawNorLeaveTheFolder) {
    const std::string address = "http://" + server_.hostPort() + "/course/introduction/2000000.htm";

    // --list is the first place titles are printed, so it is checked on its own before any
    // download.
    const auto list = start({"--list", address});
    EXPECT_EQ(list->finish(), 0) << list->errors();
    // Tabs are allowed only on standard output, because the list columns use them.
    EXPECT_EQ(firstControl(list->output(), true), "");
    EXPECT_EQ(firstControl(list->errors(), false), "");
    const auto lines = linesOf(list->output());
    ASSERT_EQ(lines.size(), 4u) << list->output();
    // The expected line shows the ESC and BEL bytes printed as "_", with the rest of the title
    // kept.
    EXPECT_EQ(lines[0], "1\t_]0;owned_Title_[2J\t3000001\tvideo");
    // The relative path is printed as it stands, since slashes cannot steer a terminal.
    EXPECT_EQ(lines[1], "2\t../../escape\t3000002\tvideo");

    // In JSON the titles are quoted strings, so the check has to look at both the raw line and the
    // parsed title.
    const auto json = start({"--json", "--list", address});
    EXPECT_EQ(json->finish(), 0);
    EXPECT_EQ(firstControl(json->output(), false), "");
    for (const std::string& line : linesOf(json->output()))
        EXPECT_EQ(firstControl(Json::parse(line).value("title", ""), false), "") << line;

    // Downloading on a terminal: the only escape sequence on the screen is the program's
    // own "erase the line".
    ChildProcess::Setup terminal;
    // With its output on a terminal, the program switches to a progress line it redraws, which is
    // why erase sequences appear in the screen text.
    terminal.outputOnTerminal = true;
    const auto run = start({"-o", folder_.string(), address}, terminal);
    EXPECT_EQ(run->finish(), 0) << run->errors();
    std::string screen = run->output();
    // Each redraw starts with a carriage return and erase-to-end-of-line. This is the one sequence
    // the program may send itself.
    const std::string erase = "\r\x1b[K";
    // The progress line for lesson 1 is redrawn, and it shows a percent.
    EXPECT_NE(screen.find(erase + "#1 "), std::string::npos) << screen;
    EXPECT_NE(screen.find("% "), std::string::npos);
    // All of the program's own erase sequences are taken out, so anything left that steers the
    // terminal must have come from a title.
    for (std::size_t at; (at = screen.find(erase)) != std::string::npos;)
        screen.erase(at, erase.size());
    // The terminal turns each line feed into a carriage return and a line feed.
    for (std::size_t at; (at = screen.find("\r\n")) != std::string::npos;)
        screen.erase(at, 1);
    EXPECT_EQ(firstControl(screen, false), "");
    // The summary shows that all four lessons downloaded despite their titles.
    EXPECT_NE(screen.find("summary: 4 downloaded"), std::string::npos) << screen;

    // The expected names are derived with the same code page 936 conversion and uniqueFileNames
    // the test links, rather than written out by hand.
    std::vector<NamedFile> named;
    for (const SampleLesson& lesson : lessons())
        named.push_back({utf8ToCp936(lesson.nameUtf8), ".mp4", true});
    std::set<std::string> expected;
    for (const std::string& name : uniqueFileNames(named))
        expected.insert(cp936ToUtf8(name));
    // This pins the escape title. Its slashes become the fullwidth "／", which is not a path
    // separator, and the name starts with "_".
    EXPECT_TRUE(expected.contains("_.／..／escape.mp4"));
    EXPECT_EQ(namesIn(folder_), expected);
    // Nothing lands in the root, so no title led a file outside the output folder.
    EXPECT_EQ(namesIn(root_), std::set<std::string>{"out"});
    // The escape lesson's file holds exactly lesson 2's bytes.
    EXPECT_TRUE(holds(folder_ / "_.／..／escape.mp4",
                      videoBytes(CourseSandbox::generatedCourseId, generatedId(2))));
}

} // namespace
