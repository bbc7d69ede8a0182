// The download controller when the server refuses a row's video address: it asks for the
// lesson's address anew, once per refusal, and continues the file from the fresh one; the
// third refusal in a row without new bytes fails the row, and a refusal after new bytes
// counts from one again. Real engine library, course sandbox with expiring addresses.

#include "contract/dlengine.h"
#include "core/AddressCodec.h"
#include "core/DownloadTexts.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"
#include "download/EngineLoader.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/SessionRecorder.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string videoPath(int lesson) {
    return CourseSandbox::videoPath(CourseSandbox::sampleCourseId,
                                    CourseSandbox::sampleLessons()[lesson].id, 4);
}

// What the controller is told when it asks for a fresh address: the script's answers in
// turn, then the course sandbox's own (through the program's source). The sandbox gives
// only good addresses of files it has, in time; an address it refuses, one of a file it
// does not have, a time-out and an answer held back until the test lets it go are the
// script's.
class ScriptedAddresses final : public FreshAddressSource {
public:
    enum class Answer { refused, missing, timedOut, held };

    ScriptedAddresses(const std::shared_ptr<CourseSession>& session, std::vector<Answer> script,
                      std::string refusedAddress, std::string missingAddress)
        : service_(session), script_(std::move(script)), refused_(std::move(refusedAddress)),
          missing_(std::move(missingAddress)) {}

    FreshAddress freshAddress(const FreshAddressRequest& request) override {
        std::unique_lock lock(mutex_);
        asked_.push_back(request);
        const std::optional<Answer> answer =
            next_ < script_.size() ? std::optional(script_[next_++]) : std::nullopt;
        if (answer == Answer::held)
            released_.wait(lock, [&] { return release_; });
        lock.unlock();
        if (answer == Answer::refused)
            return {refused_, AddressProblem::none};
        if (answer == Answer::missing)
            return {missing_, AddressProblem::none};
        if (answer == Answer::timedOut)
            return {{}, AddressProblem::timedOut};
        return service_.freshAddress(request);
    }

    std::vector<FreshAddressRequest> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    ServiceAddressSource service_;
    const std::vector<Answer> script_;
    const std::string refused_;
    const std::string missing_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::size_t next_ = 0;
    std::vector<FreshAddressRequest> asked_;
};

using Answer = ScriptedAddresses::Answer;

class FreshAddressTest : public ::testing::Test {
protected:
    virtual SandboxOptions sandboxOptions() const {
        SandboxOptions options;
        options.port = 0;
        options.videoSize = 200 * 1024;
        // Addresses carry an expiry; only an address with a forged one is refused here.
        options.addressLifetimeSeconds = 60;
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
        folder_ = fs::temp_directory_path() /
                  ("coursedl-fresh-address-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        session_->setSaveFolder(utf8ToCp936(folder_.string()));
    }

    void TearDown() override {
        controller_.reset();
        dlengine::XL_UnInit();
        fs::remove_all(folder_);
    }

    // A controller whose fresh addresses follow `script`; its refused answer is an address
    // of the sample lesson `lesson`.
    ScriptedAddresses& useScript(std::vector<Answer> script, int lesson = 0) {
        controller_.reset();
        auto addresses = std::make_shared<ScriptedAddresses>(
            session_, std::move(script), refusedAddress(lesson), missingAddress());
        ScriptedAddresses& kept = *addresses;
        controller_ = std::make_unique<DownloadController>(session_, state_, std::move(addresses));
        return kept;
    }

    // An address of the lesson's video that the sandbox refuses: its expiry is forged.
    std::string missingAddress() const {
        return "http://" + sandbox_->host() + "/video/1455026/no_such_lesson.mp4";
    }
    std::string refusedAddress(int lesson) const {
        return "http://" + sandbox_->host() + videoPath(lesson) + "?expires=1&key=0000000000000000";
    }

    // A download row of a lesson of the sample course, as a parse on `service` at quality
    // 4 leaves it, holding an address of the video of `addressLesson` that the sandbox
    // refuses.
    void addRefusedRow(const std::string& titleUtf8, int lesson, const std::string& service,
                       int addressLesson) {
        const ParseRunId run = session_->beginParse(service);
        session_->setCourseId(run, std::string(CourseSandbox::sampleCourseId));
        const RowId id =
            session_
                ->listLessons(run,
                              {{utf8ToCp936(titleUtf8), CourseSandbox::sampleLessons()[lesson].id}})
                ->front();
        session_->setChosenExtension(run, ".mp4", 4);
        session_->resolveAddress(
            run, id, scrambleAddress(refusedAddress(addressLesson), addressTagKey), ".mp4");
        session_->addLessonToDownloads(id);
    }

    DownloadRow row(std::size_t index) const {
        const auto rows = session_->downloads();
        return index < rows.size() ? rows[index] : DownloadRow{};
    }
    std::string completionUtf8(std::size_t index) const {
        return cp936ToUtf8(completionCellText(row(index)));
    }
    std::string expectedBytes(int lesson) const {
        return CourseSandbox::videoContent(videoPath(lesson), sandbox_->videoSize());
    }

    // Presses "下载" and waits for the end of the pass.
    bool downloadAll() {
        const std::size_t passes = recorder_->eventsOf<sessionEvent::DownloadPassEnded>().size();
        controller_->startDownload();
        return recorder_->waitUntil(
            [&] { return recorder_->eventsOf<sessionEvent::DownloadPassEnded>().size() > passes; },
            60s);
    }
    // Whether the row at `index` read "正在获取新地址" at some point.
    bool wasFetchingAddress(std::size_t index) const {
        for (const auto& changed : recorder_->eventsOf<sessionEvent::DownloadRowChanged>()) {
            if (changed.index == index &&
                cp936ToUtf8(completionCellText(changed.row)) == "正在获取新地址")
                return true;
        }
        return false;
    }

    SandboxOptions options_;
    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path folder_;
    std::shared_ptr<CourseSession> session_ = std::make_shared<CourseSession>();
    std::shared_ptr<SessionRecorder> recorder_ = SessionRecorder::attach(*session_);
    GlobalState state_;
    std::unique_ptr<DownloadController> controller_;
};

// Each refusal brings one question; what the answers are decides how the row ends.
TEST_F(FreshAddressTest, EachRefusalAsksOnceAndTheAnswerDecidesTheRow) {
    const std::string deadService = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    struct Case {
        const char* what;
        int lesson; // of the sample course; lesson 3 has no video
        std::string service;
        std::vector<Answer> script;
        std::size_t asks;
        std::string completion;
    };
    const std::string host = sandbox_->host();
    const Case cases[] = {
        {"refused three times in a row",
         0,
         host,
         {Answer::refused, Answer::refused},
         2,
         "下载失败：视频地址已失效（服务器拒绝访问）"},
        {"a good address after a refused one", 1, host, {Answer::refused}, 2, "下载完毕"},
        {"the service's answer holds no address", 3, host, {}, 1, "下载失败：没有视频地址"},
        {"the fresh address is not on the server",
         0,
         host,
         {Answer::missing},
         1,
         "下载失败：服务器上没有这个文件"},
        {"the service does not answer in time",
         0,
         host,
         {Answer::timedOut},
         1,
         "下载失败：获取视频地址超时"},
        {"the service cannot be reached",
         0,
         deadService,
         {},
         1,
         "下载失败：无法访问课程服务 " + deadService},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_->clearDownloads();
        recorder_ = SessionRecorder::attach(*session_);
        // A lesson without a video has none to refuse (the server does not have it): its
        // row holds another's.
        const int addressLesson = c.lesson == 3 ? 0 : c.lesson;
        ScriptedAddresses& addresses = useScript(c.script, addressLesson);
        addRefusedRow(c.what, c.lesson, c.service, addressLesson);
        ASSERT_TRUE(downloadAll());
        EXPECT_EQ(completionUtf8(0), c.completion);
        EXPECT_TRUE(wasFetchingAddress(0));
        EXPECT_FALSE(row(0).fetchingAddress);
        const std::vector<FreshAddressRequest> asked = addresses.asked();
        ASSERT_EQ(asked.size(), c.asks);
        // The row's own lesson, quality and service.
        EXPECT_EQ(asked[0].lessonId, CourseSandbox::sampleLessons()[c.lesson].id);
        EXPECT_EQ(asked[0].courseId, CourseSandbox::sampleCourseId);
        EXPECT_EQ(asked[0].quality, 4);
        EXPECT_EQ(asked[0].service, c.service);
    }
    EXPECT_TRUE(holds(folder_ / "a good address after a refused one.mp4", expectedBytes(1)));
}

// An answer that comes while the user has paused makes the task, but starts it only on
// "继续"; a controller without a source fails the row with the refusal at once.
TEST_F(FreshAddressTest, AnAnswerWhilePausedWaitsForResumeAndNoSourceFailsAtOnce) {
    ScriptedAddresses& addresses = useScript({Answer::held}, 1);
    addRefusedRow("暂停中", 1, sandbox_->host(), 1);
    controller_->startDownload();
    ASSERT_TRUE(recorder_->waitUntil([&] { return row(0).fetchingAddress; }));
    controller_->pauseClicked();
    const std::int32_t refusedTask = state_.currentTaskHandle;
    addresses.release();
    ASSERT_TRUE(recorder_->waitUntil([&] { return !row(0).fetchingAddress; }));
    session_->settle();
    EXPECT_EQ(row(0).outcome, DownloadOutcome::running);
    // The task of the fresh address is made, not started.
    EXPECT_EQ(state_.currentTaskHandle, refusedTask);
    controller_->pauseClicked();
    ASSERT_TRUE(recorder_->waitUntil([&] { return row(0).outcome == DownloadOutcome::finished; }));
    EXPECT_TRUE(holds(folder_ / "暂停中.mp4", expectedBytes(1)));

    controller_.reset(); // one engine at a time
    controller_ = std::make_unique<DownloadController>(session_, state_);
    addRefusedRow("没有来源", 2, sandbox_->host(), 2);
    ASSERT_TRUE(downloadAll());
    EXPECT_EQ(completionUtf8(1), "下载失败：视频地址已失效（服务器拒绝访问）");
    EXPECT_FALSE(wasFetchingAddress(1));
}

// Files whose first reply is cut after their address expired, at a pace that makes the
// cut come later than the expiry.
class RefusalAfterBytesTest : public FreshAddressTest {
protected:
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = FreshAddressTest::sandboxOptions();
        options.videoSize = 1000 * 1000; // one connection
        options.addressLifetimeSeconds = 2;
        options.rateLimitPerConnection = 300 * 1000;
        options.cutFirstReplyOfEachFileAt = 800 * 1000; // 2.7 s in
        return options;
    }
};

// Two refusals without bytes, then a good address whose reply is cut after it expired:
// that third refusal brought bytes and counts as the first, so the row is asked for once
// more and its file continued, not fetched again.
TEST_F(RefusalAfterBytesTest, ARefusalAfterNewBytesCountsFromOneAgain) {
    ScriptedAddresses& addresses = useScript({Answer::refused}, 1);
    addRefusedRow("断点续传", 1, sandbox_->host(), 1);
    ASSERT_TRUE(downloadAll());
    EXPECT_EQ(completionUtf8(0), "下载完毕");
    EXPECT_EQ(addresses.asked().size(), 3u);
    EXPECT_TRUE(holds(folder_ / "断点续传.mp4", expectedBytes(1)));
    EXPECT_LT(sandbox_->videoBytesSent(videoPath(1)), options_.videoSize * 5 / 4);
}

// Files that take two seconds, from addresses that do not expire in the test's time.
class SlowFreshAddressTest : public FreshAddressTest {
protected:
    SandboxOptions sandboxOptions() const override {
        SandboxOptions options = FreshAddressTest::sandboxOptions();
        options.videoSize = 600 * 1000;
        options.rateLimitPerConnection = 300 * 1000;
        return options;
    }
};

// The row keeps the fresh address, scrambled as the parse stores it: "下载" pressed again
// while its file downloads starts the row from it, without another refusal or question.
TEST_F(SlowFreshAddressTest, TheRowKeepsTheFreshAddress) {
    ScriptedAddresses& addresses = useScript({}, 1);
    addRefusedRow("保留新地址", 1, sandbox_->host(), 1);
    controller_->startDownload();
    ASSERT_TRUE(recorder_->waitUntil([&] { return row(0).completedBytes > 0; }));
    const std::string fresh = videoAddressOfCell(row(0).address);
    EXPECT_EQ(fresh.rfind("http://" + sandbox_->host() + videoPath(1) + "?expires=", 0), 0u)
        << fresh;
    EXPECT_EQ(row(0).address, scrambleAddress(fresh, addressTagKey));

    const int refused = sandbox_->refusedVideoRequests();
    ASSERT_TRUE(downloadAll());
    EXPECT_EQ(completionUtf8(0), "下载完毕");
    EXPECT_EQ(addresses.asked().size(), 1u);
    EXPECT_EQ(sandbox_->refusedVideoRequests(), refused);
    EXPECT_TRUE(holds(folder_ / "保留新地址.mp4", expectedBytes(1)));
}

} // namespace
