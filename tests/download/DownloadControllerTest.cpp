// The download controller against the course session alone, with the real engine
// library and the bundled course sandbox serving the video files. Waits are on the
// session's events; the once-a-second figures come from the controller's own clock.

#include "download/DownloadController.h"
#include "contract/dlengine.h"
#include "core/AddressCodec.h"
#include "core/DownloadTexts.h"
#include "download/EngineLoader.h"
#include "download/LibraryEngine.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/SessionRecorder.h"
#include "tests/support/SmallFileSystem.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

class DownloadControllerTest : public ::testing::Test {
protected:
    virtual SandboxOptions sandboxOptions() const {
        SandboxOptions options;
        options.port = 0;
        options.videoSize = 200 * 1024;
        return options;
    }

    void SetUp() override {
        static const bool engineChosen = [] {
            dlengine::setLibraryName(programFolder() + "/libdlengine.so");
            return true;
        }();
        (void)engineChosen;
        options_ = sandboxOptions();
        sandbox_ = std::make_unique<CourseSandbox>(options_);
        ASSERT_TRUE(sandbox_->start());
        dlengine::XL_Init();
        // The save folder lies two levels down, so a file that escaped it would show.
        root_ = fs::temp_directory_path() /
                ("coursedl-controller-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        folder_ = root_ / "a" / "b";
        fs::create_directories(folder_);
        session_->setSaveFolder(utf8ToCp936(folder_.string()));
        controller_ = makeController();
    }
    virtual std::unique_ptr<DownloadController> makeController() {
        return std::make_unique<DownloadController>(session_, state_);
    }

    void TearDown() override {
        controller_.reset();
        dlengine::XL_UnInit();
        fs::remove_all(root_);
    }

    // A video of the sample course; `lesson` picks one of its lessons.
    static std::string videoPath(int lesson) {
        return CourseSandbox::videoPath(CourseSandbox::sampleCourseId,
                                        CourseSandbox::sampleLessons()[lesson].id, 4);
    }
    std::string scrambledAddress(const std::string& path) const {
        return scrambleAddress("http://" + sandbox_->host() + path, addressTagKey);
    }
    // A download row as the list commands make it from a resolved lesson.
    void addRow(const std::string& titleUtf8, const std::string& cell) {
        const ParseRunId run = session_->beginParse();
        const RowId lesson = session_->listLessons(run, {{utf8ToCp936(titleUtf8), "1"}})->front();
        session_->resolveAddress(run, lesson, cell, ".mp4");
        session_->addLessonToDownloads(lesson);
    }
    std::string expectedBytes(int lesson) const {
        return CourseSandbox::videoContent(videoPath(lesson), options_.videoSize);
    }

    DownloadRow row(std::size_t index) const {
        const auto rows = session_->downloads();
        return index < rows.size() ? rows[index] : DownloadRow{};
    }
    std::string completionUtf8(std::size_t index) const {
        return cp936ToUtf8(completionCellText(row(index)));
    }
    DownloadStatus status() const { return session_->downloadStatus(); }
    std::string stateUtf8() const { return cp936ToUtf8(stateText(status().state)); }
    std::string speedLineUtf8() const { return cp936ToUtf8(speedLineText(status())); }

    // Presses "下载" and waits for the end of the pass.
    DownloadCounts downloadAll() {
        const std::size_t passes = recorder_->eventsOf<sessionEvent::DownloadPassEnded>().size();
        controller_->startDownload();
        const bool ended = recorder_->waitUntil(
            [&] { return recorder_->eventsOf<sessionEvent::DownloadPassEnded>().size() > passes; },
            60s);
        EXPECT_TRUE(ended) << "the pass did not end";
        return ended ? recorder_->eventsOf<sessionEvent::DownloadPassEnded>().back().counts
                     : DownloadCounts{-1, -1, -1};
    }
    // Waits for a condition outside the session (the sandbox's counters), looking again
    // at every session event and at least every 20 ms.
    bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!recorder_->waitUntil(done, 20ms)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
        return true;
    }
    // Waits until `done`, as the controller's clock takes the figures once a second.
    bool tickUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return recorder_->waitUntil(done, limit);
    }

    SandboxOptions options_;
    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path root_;
    fs::path folder_;
    std::shared_ptr<CourseSession> session_ = std::make_shared<CourseSession>();
    std::shared_ptr<SessionRecorder> recorder_ = SessionRecorder::attach(*session_);
    GlobalState state_;
    std::unique_ptr<DownloadController> controller_;
};

// The real engine library, as an engine that cannot tell its changes: the controller
// has to keep asking.
class EngineThatMustBeAsked final : public DownloadEngine {
public:
    explicit EngineThatMustBeAsked(GlobalState& state) : engine_(state) {}
    void start() override { engine_.start(); }
    void stop() override { engine_.stop(); }
    bool holdsFolder(const std::string& folder) const override {
        return engine_.holdsFolder(folder);
    }
    CreatedTask createTask(const TaskOrder& order) override { return engine_.createTask(order); }
    void startTask(TaskHandle task) override { engine_.startTask(task); }
    void stopTask(TaskHandle task) override { engine_.stopTask(task); }
    std::optional<TaskFigures> queryTask(TaskHandle task) override {
        ++queries;
        return engine_.queryTask(task);
    }
    bool tellChanges(std::function<void(TaskHandle)>) override { return false; }

    std::atomic<int> queries{0};

private:
    LibraryEngine engine_;
};

class AskingControllerTest : public DownloadControllerTest {
protected:
    std::unique_ptr<DownloadController> makeController() override {
        auto engine = std::make_unique<EngineThatMustBeAsked>(state_);
        engine_ = engine.get();
        return std::make_unique<DownloadController>(session_, std::move(engine));
    }
    EngineThatMustBeAsked* engine_ = nullptr;
};

// A sandbox whose video replies trickle, so a download lasts a few seconds.
class SlowDownloadTest : public DownloadControllerTest {
protected:
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = DownloadControllerTest::sandboxOptions();
        options.videoSize = 384 * 1024;
        options.rateLimitPerConnection = 128 * 1024;
        return options;
    }
};

TEST_F(DownloadControllerTest, DownloadsTheRowsOneAfterTheOtherWithTheServedBytes) {
    addRow("第一讲", scrambledAddress(videoPath(0)));
    addRow("第二讲", scrambledAddress(videoPath(1)));
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.finished, 2);
    EXPECT_EQ(counts.failed, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(completionUtf8(i), "下载完毕");
        EXPECT_EQ(cp936ToUtf8(sizeCellText(row(i))), "0.20MB");
    }
    EXPECT_TRUE(holds(folder_ / "第一讲.mp4", expectedBytes(0)));
    EXPECT_TRUE(holds(folder_ / "第二讲.mp4", expectedBytes(1)));
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"第一讲.mp4", "第二讲.mp4"}));
    // Two files that end within a second share one chime.
    EXPECT_EQ(recorder_->eventsOf<sessionEvent::CompletionSoundRequested>().size(), 1u);
    EXPECT_FALSE(status().watching);
    EXPECT_EQ(stateUtf8(), "下载结束");
    EXPECT_EQ(speedLineUtf8(), "下载结束：完成 2 个，已存在 0 个，失败 0 个");

    // With every row done, "下载" goes through the list again and fetches nothing; its
    // summary counts what it did.
    const int requests = sandbox_->videoRequests();
    EXPECT_EQ(downloadAll(), (DownloadCounts{0, 0, 0}));
    EXPECT_EQ(speedLineUtf8(), "下载结束：完成 0 个，已存在 0 个，失败 0 个");
    EXPECT_EQ(sandbox_->videoRequests(), requests);
}

// Without the engine's word the controller asks again and again, and the course comes
// all the same, one file after the other.
TEST_F(AskingControllerTest, AnEngineThatCannotTellIsAskedInstead) {
    addRow("第一讲", scrambledAddress(videoPath(0)));
    addRow("不存在", scrambledAddress("/video/1455026/no_such_lesson.mp4"));
    addRow("第三讲", scrambledAddress(videoPath(2)));
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.finished, 2);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(completionUtf8(1), "下载失败：服务器上没有这个文件");
    EXPECT_TRUE(holds(folder_ / "第一讲.mp4", expectedBytes(0)));
    EXPECT_TRUE(holds(folder_ / "第三讲.mp4", expectedBytes(2)));
    EXPECT_GT(engine_->queries, 3);
}

// An engine that is not running makes no task (its handle is 0): each row fails with a
// reason, and the pass ends instead of waiting for ever on a task that does not exist.
TEST_F(DownloadControllerTest, AnEngineThatIsNotRunningFailsTheRowsInsteadOfWaiting) {
    addRow("第一讲", scrambledAddress(videoPath(0)));
    addRow("第二讲", scrambledAddress(videoPath(1)));
    dlengine::XL_UnInit();
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.failed, 2);
    EXPECT_EQ(completionUtf8(0), "下载失败：无法准备下载任务");
    EXPECT_EQ(completionUtf8(1), "下载失败：无法准备下载任务");
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(DownloadControllerTest, AnEmptyListShowsNoTaskAndStartsNothing) {
    controller_->startDownload();
    const auto refusals = recorder_->eventsOf<sessionEvent::DownloadRefused>();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].reason, DownloadRefusal::emptyList);
    EXPECT_EQ(cp936ToUtf8(refusalText(refusals[0].reason, refusals[0].folder)), "无下载任务");
    EXPECT_EQ(state_.currentTaskHandle, 0);
    EXPECT_FALSE(status().watching);
}

TEST_F(DownloadControllerTest, RowsWithoutAnAddressFailAndTitlesStayInTheFolder) {
    addRow("标记失败", "解析失败");
    addRow("只有标签", scrambleAddress("", addressTagKey));
    addRow("不是地址", "0123456789");
    addRow("标记在地址里", scrambleAddress(utf8ToCp936("解析失败"), addressTagKey));
    addRow("../../evil", scrambledAddress(videoPath(2)));
    addRow(".hidden", scrambledAddress(videoPath(0)));
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.finished, 2);
    EXPECT_EQ(counts.failed, 4);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(completionUtf8(i), "下载失败：没有视频地址") << i;
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"_.／..／evil.mp4", "_hidden.mp4"}));
    EXPECT_TRUE(holds(folder_ / "_.／..／evil.mp4", expectedBytes(2)));
    EXPECT_EQ(namesIn(folder_.parent_path()), std::set<std::string>{"b"});
    EXPECT_EQ(namesIn(folder_.parent_path().parent_path()), std::set<std::string>{"a"});
}

// A lesson whose video information call got no answer, also when asked again, says so.
TEST_F(DownloadControllerTest, ARowWhoseAddressTimedOutSaysSo) {
    const ParseRunId run = session_->beginParse();
    const RowId lesson = session_->listLessons(run, {{utf8ToCp936("超时"), "1"}})->front();
    session_->resolveAddress(run, lesson, "解析失败", "", AddressProblem::timedOut);
    session_->addLessonToDownloads(lesson);
    EXPECT_EQ(downloadAll().failed, 1);
    EXPECT_EQ(completionUtf8(0), "下载失败：获取视频地址超时");
}

// Courses repeat titles ("习题讲解"): each lesson still gets its own file.
TEST_F(DownloadControllerTest, TwoLessonsWithOneTitleBecomeTwoFiles) {
    addRow("习题讲解", scrambledAddress(videoPath(0)));
    addRow("第二讲", scrambledAddress(videoPath(1)));
    addRow("习题讲解", scrambledAddress(videoPath(2)));
    EXPECT_EQ(downloadAll().finished, 3);
    EXPECT_TRUE(holds(folder_ / "习题讲解.mp4", expectedBytes(0)));
    EXPECT_TRUE(holds(folder_ / "习题讲解 (2).mp4", expectedBytes(2)));
    EXPECT_EQ(cp936ToUtf8(row(2).fileName), "习题讲解 (2).mp4");
    EXPECT_EQ(namesIn(folder_).size(), 3u);
}

// A row that fails does not stop the queue: the next row starts at once, the failure
// is counted, and "下载" later tries only the rows not done.
TEST_F(DownloadControllerTest, AFailedRowDoesNotStopTheQueue) {
    addRow("一", scrambledAddress(videoPath(0)));
    addRow("二", scrambledAddress("/video/1455026/no_such_lesson.mp4"));
    addRow("三", scrambledAddress(videoPath(1)));
    addRow("四", scrambledAddress(videoPath(2)));
    addRow("五", scrambledAddress(videoPath(4)));
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.finished, 4);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(completionUtf8(1), "下载失败：服务器上没有这个文件");
    EXPECT_EQ(row(1).failureCode, DLENGINE_FAILURE_NOT_FOUND);
    const std::pair<const char*, int> files[] = {{"一", 0}, {"三", 1}, {"四", 2}, {"五", 4}};
    for (auto [title, lesson] : files)
        EXPECT_TRUE(holds(folder_ / (std::string(title) + ".mp4"), expectedBytes(lesson))) << title;
    EXPECT_EQ(speedLineUtf8(), "下载结束：完成 4 个，已存在 0 个，失败 1 个");

    const std::size_t eventsBefore = recorder_->events().size();
    // Only the failed row was tried again, and the summary counts it alone.
    const DownloadCounts again = downloadAll();
    EXPECT_EQ(again, (DownloadCounts{0, 0, 1}));
    std::set<std::size_t> started;
    const auto events = recorder_->events();
    for (std::size_t i = eventsBefore; i < events.size(); ++i) {
        const auto* changed = std::get_if<sessionEvent::DownloadRowChanged>(&events[i]);
        if (changed && changed->row.outcome == DownloadOutcome::running)
            started.insert(changed->index);
    }
    EXPECT_EQ(started, std::set<std::size_t>{1});
    EXPECT_EQ(completionUtf8(0), "下载完毕");
}

// Files already in the folder: a complete one is not fetched again, and one with other
// content is left as it is and its row fails.
TEST_F(DownloadControllerTest, FilesAlreadyInTheFolderAreKeptAsTheyAre) {
    addRow("完整", scrambledAddress(videoPath(0)));
    addRow("无关", scrambledAddress(videoPath(1)));
    {
        std::ofstream(folder_ / "完整.mp4", std::ios::binary) << expectedBytes(0);
        std::ofstream(folder_ / "无关.mp4", std::ios::binary) << "my own notes";
    }
    const std::int64_t servedBefore = sandbox_->videoBytesSent();
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.existing, 1);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(completionUtf8(0), "已存在");
    EXPECT_EQ(completionUtf8(1), "下载失败：同名文件已存在且内容不同");
    EXPECT_EQ(sandbox_->videoBytesSent(), servedBefore);
    EXPECT_TRUE(holds(folder_ / "无关.mp4", "my own notes"));
    EXPECT_TRUE(recorder_->eventsOf<sessionEvent::CompletionSoundRequested>().empty());

    // The user moves the unrelated file away and presses "下载" again.
    fs::rename(folder_ / "无关.mp4", root_ / "notes");
    EXPECT_EQ(downloadAll(), (DownloadCounts{1, 0, 0}));
    EXPECT_TRUE(holds(folder_ / "无关.mp4", expectedBytes(1)));
}

// 重新下载 of one failed row: the pass that follows handles that row alone, and its
// summary (which the desktop notification repeats) counts it alone.
TEST_F(DownloadControllerTest, TheSummaryAfterRetryingOneRowCountsThatRow) {
    addRow("一", scrambledAddress(videoPath(0)));
    addRow("二", scrambledAddress(videoPath(1)));
    addRow("三", scrambledAddress(videoPath(2)));
    std::ofstream(folder_ / "二.mp4", std::ios::binary) << "my own notes";
    EXPECT_EQ(downloadAll(), (DownloadCounts{2, 0, 1}));

    fs::remove(folder_ / "二.mp4");
    ASSERT_EQ(session_->retryFailedDownloads({row(1).id}), 1);
    EXPECT_EQ(downloadAll(), (DownloadCounts{1, 0, 0}));
    EXPECT_EQ(speedLineUtf8(), "下载结束：完成 1 个，已存在 0 个，失败 0 个");
    EXPECT_TRUE(holds(folder_ / "二.mp4", expectedBytes(1)));
}

TEST_F(SlowDownloadTest, PauseStopsTheTaskAndResumeFinishesIt) {
    addRow("暂停测试", scrambledAddress(videoPath(0)));
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] { return stateUtf8() == "下载中"; }));

    controller_->pauseClicked();
    EXPECT_TRUE(status().paused);
    EXPECT_FALSE(status().watching);
    // Paused tells the truth: no "下载中", and no speed as if bytes still came.
    EXPECT_EQ(stateUtf8(), "已暂停");
    EXPECT_EQ(speedLineUtf8(), "第 1/1 个");
    // The engine lets go of the connections.
    ASSERT_TRUE(eventually([&] { return sandbox_->videoRepliesInProgress() == 0; }));
    EXPECT_LT(sandbox_->videoBytesSent(), options_.videoSize);
    EXPECT_EQ(row(0).outcome, DownloadOutcome::running);

    controller_->pauseClicked();
    EXPECT_FALSE(status().paused);
    EXPECT_TRUE(status().watching);
    // "继续" brings the figures back.
    EXPECT_TRUE(tickUntil([&] { return speedLineUtf8().starts_with("当前速度："); }));
    ASSERT_TRUE(recorder_->waitUntil([&] { return row(0).outcome == DownloadOutcome::finished; }));
    EXPECT_TRUE(holds(folder_ / "暂停测试.mp4", expectedBytes(0)));
}

TEST_F(SlowDownloadTest, FiguresShowSizePercentageSpeedAndPosition) {
    addRow("进度", scrambledAddress(videoPath(0)));
    addRow("下一个", scrambledAddress(videoPath(1)));
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] {
        const int percent = percentDone(row(0).completedBytes, row(0).totalBytes.value_or(0));
        return percent > 0 && percent < 100;
    }));
    EXPECT_EQ(cp936ToUtf8(sizeCellText(row(0))), "0.38MB");
    EXPECT_TRUE(completionUtf8(0).ends_with("%"));
    const std::string speed = speedLineUtf8();
    EXPECT_EQ(speed.rfind("当前速度：", 0), 0u) << speed;
    EXPECT_TRUE(speed.ends_with("    第 1/2 个")) << speed;
}

// "下载" pressed again while a file downloads: the earlier task is stopped, so two
// tasks never write the same file.
TEST_F(SlowDownloadTest, ASecondDownloadPressDoesNotCorruptTheFile) {
    addRow("重复下载", scrambledAddress(videoPath(1)));
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] { return stateUtf8() == "下载中"; }));
    EXPECT_EQ(downloadAll().finished, 1);
    EXPECT_EQ(namesIn(folder_), std::set<std::string>{"重复下载.mp4"});
    EXPECT_TRUE(holds(folder_ / "重复下载.mp4", expectedBytes(1)));
}

// The list emptied and filled anew during a download: the finished file marks no row of
// the new list, whose first row is downloaded next.
TEST_F(SlowDownloadTest, AListReplacedDuringADownloadIsDownloadedFromItsFirstRow) {
    addRow("旧的一讲", scrambledAddress(videoPath(0)));
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] { return stateUtf8() == "下载中"; }));
    session_->clearDownloads();
    addRow("新的一讲", scrambledAddress(videoPath(1)));
    ASSERT_TRUE(recorder_->waitFor<sessionEvent::DownloadPassEnded>({}, 30s));
    EXPECT_TRUE(holds(folder_ / "旧的一讲.mp4", expectedBytes(0)));
    EXPECT_TRUE(holds(folder_ / "新的一讲.mp4", expectedBytes(1)));
    EXPECT_EQ(completionUtf8(0), "下载完毕");
    EXPECT_EQ(session_->downloads().size(), 1u);
}

// The row after the running one has its task ready for the engine to start the moment
// the running one ends; a row taken out of the list meanwhile is never started, and the
// row that follows it now is.
TEST_F(SlowDownloadTest, ARowTakenOutDuringADownloadIsNeverStarted) {
    addRow("一", scrambledAddress(videoPath(0)));
    addRow("二", scrambledAddress(videoPath(1)));
    addRow("三", scrambledAddress(videoPath(2)));
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] { return stateUtf8() == "下载中"; }));
    EXPECT_EQ(session_->removeDownloads({row(1).id}), 1);
    ASSERT_TRUE(recorder_->waitFor<sessionEvent::DownloadPassEnded>({}, 30s));
    EXPECT_TRUE(holds(folder_ / "一.mp4", expectedBytes(0)));
    EXPECT_TRUE(holds(folder_ / "三.mp4", expectedBytes(2)));
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"一.mp4", "三.mp4"}));
    EXPECT_EQ(sandbox_->videoBytesSent(CourseSandbox::videoPath(
                  CourseSandbox::sampleCourseId, CourseSandbox::sampleLessons()[1].id, 4)),
              0);
}

// The engine reporting a paused task stops the polling; the caption stays, and the
// button pauses and resumes as ever.
TEST_F(SlowDownloadTest, AnEnginePausedTaskStopsPollingUntilResumed) {
    addRow("引擎暂停", scrambledAddress(videoPath(2)));
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] { return stateUtf8() == "下载中"; }));
    dlengine::XL_StopTask(state_.currentTaskHandle);
    ASSERT_TRUE(recorder_->waitUntil([&] { return stateUtf8() == "已暂停"; }));
    EXPECT_FALSE(status().watching);
    EXPECT_FALSE(status().paused);

    controller_->pauseClicked();
    EXPECT_TRUE(status().paused);
    EXPECT_FALSE(status().watching);
    controller_->pauseClicked();
    EXPECT_TRUE(status().watching);
    ASSERT_TRUE(recorder_->waitUntil([&] { return row(0).outcome == DownloadOutcome::finished; }));
    EXPECT_TRUE(holds(folder_ / "引擎暂停.mp4", expectedBytes(2)));
}

// A server that takes the connection and never answers: the task stays at sending its
// request, and the controller keeps watching.
TEST_F(DownloadControllerTest, ATaskWaitingForItsServerShowsSendingRequestAndKeepsWatching) {
    const LoopbackListener listener;
    const std::string url = "http://" + listener.host() + "/silent.mp4";
    addRow("无应答", scrambleAddress(url, addressTagKey));
    controller_->startDownload();
    EXPECT_EQ(stateUtf8(), "发送请求");
    EXPECT_TRUE(status().watching);
    EXPECT_EQ(cp936ToUtf8(sizeCellText(row(0))), "0.00MB");
    const std::string speed = speedLineUtf8();
    EXPECT_EQ(speed.rfind("当前速度：0KB    可用资源数：", 0), 0u) << speed;
    EXPECT_TRUE(speed.ends_with("    第 1/1 个")) << speed;
}

// A folder the engine's record cannot hold would reach the engine cut short, naming
// another folder: nothing is started.
// An address longer than the engine's record holds would be cut and fetch another
// file: its row fails and the next one is downloaded.
TEST_F(DownloadControllerTest, AnAddressTooLongForTheEngineFailsItsRowOnly) {
    addRow("太长", scrambledAddress(videoPath(0) + "?" + std::string(2100, 'x')));
    addRow("正常", scrambledAddress(videoPath(1)));
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(counts.finished, 1);
    EXPECT_EQ(completionUtf8(0), "下载失败：视频地址过长");
    EXPECT_EQ(namesIn(folder_), std::set<std::string>{"正常.mp4"});
}

TEST_F(DownloadControllerTest, AFolderTooLongForTheEngineStartsNothing) {
    session_->setSaveFolder(utf8ToCp936((root_ / std::string(300, 'x')).string()));
    addRow("太长", scrambledAddress(videoPath(0)));
    controller_->startDownload();
    EXPECT_EQ(stateUtf8(), "保存路径过长");
    EXPECT_EQ(state_.currentTaskHandle, 0);
    EXPECT_FALSE(status().watching);
}

TEST_F(DownloadControllerTest, AnUnusableSaveFolderIsRefusedWithAMessage) {
    std::ofstream(root_ / "plain-file") << "x";
    const std::pair<std::string, const char*> cases[] = {
        {"", "请先填写保存文件夹。"},
        {"videos/course", "保存文件夹必须是以 / 开头的完整路径：videos/course"},
        {(root_ / "plain-file" / "sub").string(), "无法创建保存文件夹："},
    };
    addRow("一", scrambledAddress(videoPath(0)));
    for (const auto& [folder, message] : cases) {
        SCOPED_TRACE(folder);
        session_->setSaveFolder(utf8ToCp936(folder));
        controller_->startDownload();
        const auto refusals = recorder_->eventsOf<sessionEvent::DownloadRefused>();
        ASSERT_FALSE(refusals.empty());
        const std::string text =
            cp936ToUtf8(refusalText(refusals.back().reason, refusals.back().folder));
        EXPECT_EQ(text.rfind(message, 0), 0u) << text;
        EXPECT_EQ(state_.currentTaskHandle, 0);
    }
    // A folder that does not exist yet is created.
    session_->setSaveFolder(utf8ToCp936((root_ / "新建" / "文件夹").string()));
    EXPECT_EQ(downloadAll().finished, 1);
    EXPECT_TRUE(holds(root_ / "新建" / "文件夹" / "一.mp4", expectedBytes(0)));
}

} // namespace

namespace {

// "继续" after a pass whose last row failed starts nothing: the failed task is not
// tried again behind the row's back.
TEST_F(DownloadControllerTest, PauseAndResumeAfterThePassStartNothing) {
    addRow("不存在", scrambledAddress("/video/1455026/no_such_lesson.mp4"));
    EXPECT_EQ(downloadAll().failed, 1);
    const int requests = sandbox_->videoRequests();
    controller_->pauseClicked();
    EXPECT_TRUE(status().paused);
    controller_->pauseClicked();
    EXPECT_FALSE(status().paused);
    EXPECT_FALSE(status().watching);
    EXPECT_EQ(completionUtf8(0), "下载失败：服务器上没有这个文件");
    // The engine was not asked to start the failed task again.
    TaskInfoRecord info;
    info.defineFields();
    ASSERT_NE(dlengine::XL_QueryTaskInfoEx(state_.currentTaskHandle, info.baseAddress()), 0);
    EXPECT_EQ(info.state(), DLENGINE_STATE_FAILED);
    EXPECT_EQ(sandbox_->videoRequests(), requests);
}

// Through a proxy that cannot be reached, the first row fails with that reason and the
// pass ends there, as on a full disk: no later row starts, and the summary names the
// proxy by its host and port only.
TEST_F(DownloadControllerTest, AnUnreachableProxyEndsThePassNamedWithoutItsPassword) {
    const std::string proxy = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    session_->setProxyRule(ProxyRule("http://bob:hidden1@" + proxy, {}, {}));
    ASSERT_TRUE(dlengine::setRetryPolicy(1, 0, 5));
    for (int k = 0; k < 3; ++k)
        addRow("第" + std::to_string(k + 1) + "讲", scrambledAddress(videoPath(k)));

    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(completionUtf8(0), "下载失败：无法连接代理");
    EXPECT_EQ(row(1).outcome, DownloadOutcome::none);
    EXPECT_EQ(row(2).outcome, DownloadOutcome::none);
    EXPECT_EQ(speedLineUtf8(), "下载结束：无法连接代理 " + proxy +
                                   "，其后的文件没有开始；完成 0 个，已存在 0 个，失败 1 个");
    EXPECT_EQ(recorder_->eventsOf<sessionEvent::DownloadPassEnded>().back().end,
              PassEnd::proxyUnreachable);
    EXPECT_EQ(sandbox_->videoRequests(), 0);
    dlengine::setRetryPolicy(5, 3, 30); // the engine's own
}

// The save folder on a small file system that fills up in the second row: that row reads
// 磁盘空间不足, the rows after it are not started, the summary says why the pass ended;
// with room again, "下载" continues the cut file and ends every file exactly.
TEST_F(SlowDownloadTest, AFullDiskEndsThePassAndTheNextPassEndsEveryFile) {
    SmallFileSystem disk(folder_, "640k");
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot();
    // The sample course's lessons with a video.
    const int lessons[] = {0, 1, 2, 4};
    for (int k = 0; k < 4; ++k)
        addRow("第" + std::to_string(k + 1) + "讲", scrambledAddress(videoPath(lessons[k])));

    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.finished, 1);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(completionUtf8(1), "下载失败：磁盘空间不足");
    EXPECT_EQ(row(2).outcome, DownloadOutcome::none);
    EXPECT_EQ(row(3).outcome, DownloadOutcome::none);
    EXPECT_EQ(speedLineUtf8(),
              "下载结束：磁盘空间不足，其后的文件没有开始；完成 1 个，已存在 0 个，失败 1 个");
    EXPECT_EQ(recorder_->eventsOf<sessionEvent::DownloadPassEnded>().back().end, PassEnd::diskFull);
    for (const std::string& name : namesIn(folder_))
        EXPECT_TRUE(name.starts_with("第1讲") || name.starts_with("第2讲")) << name;

    ASSERT_TRUE(disk.grow("8m"));
    EXPECT_EQ(downloadAll(), (DownloadCounts{3, 0, 0}));
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(
            holds(folder_ / ("第" + std::to_string(k + 1) + "讲.mp4"), expectedBytes(lessons[k])))
            << k;
    EXPECT_EQ(namesIn(folder_).size(), 4u);
}

} // namespace

namespace {

// Several rows at once: a course of six lessons whose replies trickle, three slots.
class SeveralAtOnceTest : public DownloadControllerTest {
protected:
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = DownloadControllerTest::sandboxOptions();
        options.generatedLessons = 6;
        options.videoSize = 192 * 1024;
        options.rateLimitPerConnection = 128 * 1024;
        return options;
    }
    void SetUp() override {
        DownloadControllerTest::SetUp();
        controller_->setJobs(3);
    }
    static std::string lessonPath(int number) {
        return CourseSandbox::videoPath(CourseSandbox::generatedCourseId,
                                        std::to_string(3000000 + number), 4);
    }
    void addLessons(int count) {
        for (int number = 1; number <= count; ++number)
            addRow("第" + std::to_string(number) + "讲", scrambledAddress(lessonPath(number)));
    }
    std::string lessonBytes(int number) const {
        return CourseSandbox::videoContent(lessonPath(number), options_.videoSize);
    }
    fs::path lessonFile(int number) const {
        return folder_ / ("第" + std::to_string(number) + "讲.mp4");
    }
    // The most rows that were running at one time, as the session told them.
    std::size_t mostRunning() const {
        std::set<std::size_t> running;
        std::size_t most = 0;
        for (const auto& changed : recorder_->eventsOf<sessionEvent::DownloadRowChanged>()) {
            if (changed.row.outcome == DownloadOutcome::running)
                running.insert(changed.index);
            else
                running.erase(changed.index);
            most = std::max(most, running.size());
        }
        return most;
    }
    // The list indexes of the rows in the order they were started.
    std::vector<std::size_t> startOrder() const {
        std::vector<std::size_t> order;
        for (const auto& changed : recorder_->eventsOf<sessionEvent::DownloadRowChanged>()) {
            if (changed.row.outcome == DownloadOutcome::running &&
                std::find(order.begin(), order.end(), changed.index) == order.end())
                order.push_back(changed.index);
        }
        return order;
    }
};

// Three run at once, each row with its own figures, the speed line with their places;
// the rows start in list order; pause and resume act on all three; every file is exact.
TEST_F(SeveralAtOnceTest, ThreeRowsRunAtOnceInListOrderAndPauseTogether) {
    addLessons(6);
    controller_->startDownload();
    ASSERT_TRUE(tickUntil([&] {
        for (std::size_t i = 0; i < 3; ++i) {
            if (row(i).outcome != DownloadOutcome::running || row(i).completedBytes == 0)
                return false;
        }
        return true;
    }));
    EXPECT_EQ(row(3).outcome, DownloadOutcome::none);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(cp936ToUtf8(sizeCellText(row(i))), "0.19MB") << i;
    EXPECT_TRUE(speedLineUtf8().ends_with("    第 1–3/6 个")) << speedLineUtf8();

    controller_->pauseClicked();
    EXPECT_EQ(stateUtf8(), "已暂停");
    EXPECT_EQ(speedLineUtf8(), "第 1–3/6 个");
    ASSERT_TRUE(eventually([&] { return sandbox_->videoRepliesInProgress() == 0; }));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(row(i).outcome, DownloadOutcome::running) << i;
    EXPECT_EQ(row(3).outcome, DownloadOutcome::none) << "started while paused";

    controller_->pauseClicked();
    ASSERT_TRUE(recorder_->waitFor<sessionEvent::DownloadPassEnded>({}, 30s));
    EXPECT_EQ(recorder_->eventsOf<sessionEvent::DownloadPassEnded>().back().counts,
              (DownloadCounts{6, 0, 0}));
    EXPECT_EQ(startOrder(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(mostRunning(), 3u);
    EXPECT_GE(sandbox_->peakVideoRepliesInProgress(), 3);
    for (int number = 1; number <= 6; ++number)
        EXPECT_TRUE(holds(lessonFile(number), lessonBytes(number))) << number;
    EXPECT_EQ(namesIn(folder_).size(), 6u);
    // Files that end within a second of each other share a chime.
    EXPECT_LE(recorder_->eventsOf<sessionEvent::CompletionSoundRequested>().size(), 4u);
}

// Fewer slots during a pass: the rows running go on, and no row starts until the slots
// running are fewer than the new number, also not by the engine as a task ends. Rows 1
// and 2 start together, row 3 half way through them, so that two rows end while one
// still runs.
TEST_F(SeveralAtOnceTest, FewerSlotsDuringAPassStartNothingUntilTheRunningRowsAreFewer) {
    // The service's counts, not the rows' figures, which the clock takes once a second.
    const auto sent = [&](int lesson) { return sandbox_->videoBytesSent(lessonPath(lesson)); };
    controller_->setJobs(2);
    addLessons(4);
    controller_->startDownload();
    // Row 3 starts once rows 1 and 2 are half way, so that it runs on after they end.
    ASSERT_TRUE(eventually([&] { return sent(1) >= options_.videoSize / 2; }));
    controller_->setJobs(3);
    ASSERT_TRUE(eventually([&] { return sent(3) > 0; }));
    controller_->setJobs(1);
    ASSERT_TRUE(eventually([&] { return isDone(row(0)) && isDone(row(1)); }));
    // Room for the engine to start a row as they ended: row 3 gets more of its bytes.
    const std::int64_t third = sent(3);
    ASSERT_TRUE(eventually([&] { return sent(3) >= third + 32 * 1024 || isDone(row(2)); }));
    const std::int64_t sentBeside = sent(4);
    const bool thirdStillRan = row(2).outcome == DownloadOutcome::running;
    EXPECT_EQ(sentBeside, 0) << "row 4 was fetched while row 3 still ran";
    EXPECT_EQ(row(3).outcome, DownloadOutcome::none);

    ASSERT_TRUE(recorder_->waitFor<sessionEvent::DownloadPassEnded>({}, 30s));
    EXPECT_TRUE(thirdStillRan) << "the check came too late to mean anything";
    EXPECT_EQ(startOrder(), (std::vector<std::size_t>{0, 1, 2, 3}));
    for (int number = 1; number <= 4; ++number)
        EXPECT_TRUE(holds(lessonFile(number), lessonBytes(number))) << number;
}

// A full disk while three run: the cut row fails, the two beside it are stopped and say
// why, no later row is started; with room again the next pass ends every file exact.
TEST_F(SeveralAtOnceTest, AFullDiskStopsEveryRunningRowAndTheNextPassEndsExact) {
    SmallFileSystem disk(folder_, "320k");
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot();
    addLessons(5);
    const DownloadCounts counts = downloadAll();
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(recorder_->eventsOf<sessionEvent::DownloadPassEnded>().back().end, PassEnd::diskFull);
    int cut = 0;
    int stopped = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string text = completionUtf8(i);
        cut += text == "下载失败：磁盘空间不足";
        stopped += text == "已停止：磁盘空间不足";
        EXPECT_NE(row(i).outcome, DownloadOutcome::running) << i;
    }
    EXPECT_EQ(cut, 1);
    EXPECT_EQ(cut + stopped + counts.finished, 3);
    for (std::size_t i = 3; i < 5; ++i)
        EXPECT_EQ(row(i).outcome, DownloadOutcome::none) << i;
    for (const std::string& name : namesIn(folder_))
        EXPECT_TRUE(name.starts_with("第1讲") || name.starts_with("第2讲") ||
                    name.starts_with("第3讲"))
            << name;

    ASSERT_TRUE(disk.grow("8m"));
    const DownloadCounts again = downloadAll();
    EXPECT_EQ(again.failed, 0);
    EXPECT_EQ(again.finished + counts.finished, 5);
    for (int number = 1; number <= 5; ++number)
        EXPECT_TRUE(holds(lessonFile(number), lessonBytes(number))) << number;
    EXPECT_EQ(namesIn(folder_).size(), 5u);
}

} // namespace

namespace {

// A limit of the whole download, changed during the pass: two files at once from a
// service that would send them as fast as it can, judged by the bytes the service sent.
// Files of 1 MiB come over one connection each, and the service's small send buffers
// keep what it counts as sent close to what the engine has read.
class SpeedLimitTest : public DownloadControllerTest {
protected:
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = DownloadControllerTest::sandboxOptions();
        options.generatedLessons = 16; // more than the test fetches
        options.videoSize = 1 << 20;
        options.sendBufferBytes = 16 * 1024;
        return options;
    }
};

TEST_F(SpeedLimitTest, TheLimitHoldsForAllFilesTogetherAlsoAfterAChange) {
    using Clock = std::chrono::steady_clock;
    constexpr std::int64_t before = 1024 * 1024;
    constexpr std::int64_t after = 512 * 1024;
    constexpr auto changeAt = 7s;
    constexpr auto runFor = 14s;
    for (int number = 1; number <= 16; ++number)
        addRow("第" + std::to_string(number) + "讲",
               scrambledAddress(CourseSandbox::videoPath(CourseSandbox::generatedCourseId,
                                                         std::to_string(3000000 + number), 4)));
    controller_->setJobs(2);
    ASSERT_TRUE(controller_->setSpeedLimit(before));
    const Clock::time_point start = Clock::now();
    controller_->startDownload();
    // The bytes the service has sent, as time goes by.
    std::vector<std::pair<Clock::duration, std::int64_t>> sent;
    bool changed = false;
    while (Clock::now() - start < runFor) {
        if (!changed && Clock::now() - start >= changeAt) {
            ASSERT_TRUE(controller_->setSpeedLimit(after));
            changed = true;
        }
        sent.emplace_back(Clock::now() - start, sandbox_->videoBytesSent());
        std::this_thread::sleep_for(50ms);
    }
    controller_->stopRunningTask();
    ASSERT_EQ(row(15).outcome, DownloadOutcome::none) << "the course was fetched before the end";

    // What the limit allowed between two moments.
    const auto allowed = [&](Clock::duration from, Clock::duration to) {
        const auto seconds = [](Clock::duration d) {
            return std::chrono::duration<double>(d).count();
        };
        const Clock::duration split = std::clamp<Clock::duration>(changeAt, from, to);
        return seconds(split - from) * before + seconds(to - split) * after;
    };
    int windows = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].first < 2s)
            continue;
        const auto end =
            std::find_if(sent.begin() + static_cast<std::ptrdiff_t>(i), sent.end(),
                         [&](const auto& s) { return s.first >= sent[i].first + 10s; });
        if (end == sent.end())
            break;
        ++windows;
        const double limit = allowed(sent[i].first, end->first);
        const auto bytes = static_cast<double>(end->second - sent[i].second);
        EXPECT_LE(bytes, 1.1 * limit) << "from " << sent[i].first.count();
    }
    EXPECT_GT(windows, 10);
    // The files came, limited rather than held up.
    EXPECT_EQ(row(0).outcome, DownloadOutcome::finished);
    // The limit is the whole process's: none for whatever runs next.
    EXPECT_TRUE(controller_->setSpeedLimit(0));
}

} // namespace
