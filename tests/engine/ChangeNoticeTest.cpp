// The engine's optional change notice: the host is called back when a task's reported
// state changes, not every time the engine publishes figures, and not at all once it has
// asked for no more.

#include "contract/dlengine.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "sandbox/CourseSandbox.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the engine told, in order, with the state a query gave right after.
class Notices {
public:
    static void told(std::int32_t handle, void* context) {
        auto* self = static_cast<Notices*>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->handles_.push_back(handle);
        }
        self->changed_.notify_all();
    }

    // Waits until the engine has told of `handle` `count` times in all.
    bool waitForCount(std::int32_t handle, std::size_t count,
                      std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return countLocked(handle) >= count; });
    }
    std::size_t count(std::int32_t handle) const {
        std::lock_guard lock(mutex_);
        return countLocked(handle);
    }

private:
    std::size_t countLocked(std::int32_t handle) const {
        return static_cast<std::size_t>(std::count(handles_.begin(), handles_.end(), handle));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int32_t> handles_;
};

class ChangeNotice : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("engine-notice-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        SandboxOptions options;
        options.port = 0;
        options.videoSize = 4 << 20;
        options.rateLimitPerConnection = 1 << 20; // some seconds a file: many publications
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
        ASSERT_EQ(dlengine::XL_Init(), 1);
        ASSERT_TRUE(dlengine::tellChanges(&Notices::told, &notices_));
    }
    void TearDown() override {
        dlengine::tellChanges(nullptr, nullptr);
        dlengine::XL_UnInit();
        sandbox_.reset();
        fs::remove_all(folder_);
    }

    std::int32_t start(const std::string& path, const std::string& name) {
        param_.defineFields("http://" + sandbox_->host() + path, {}, {}, name,
                            folder_.string() + "/", false, true, true);
        info_.defineFields();
        const std::int32_t handle = dlengine::XL_CreateTask(param_.baseAddress());
        EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
        return handle;
    }
    std::int32_t stateOf(std::int32_t handle) {
        EXPECT_EQ(dlengine::XL_QueryTaskInfoEx(handle, info_.baseAddress()), 1);
        return info_.state();
    }
    static std::string video(int lesson) {
        return CourseSandbox::videoPath(CourseSandbox::sampleCourseId,
                                        CourseSandbox::sampleLessons()[lesson].id, 4);
    }

    fs::path folder_;
    std::unique_ptr<CourseSandbox> sandbox_;
    TaskParamRecord param_;
    TaskInfoRecord info_;
    Notices notices_;
};

TEST_F(ChangeNotice, TellsATasksEndAndPauseButNotEveryFigure) {
    const std::int32_t done = start(video(0), "done.mp4");
    // Told until the state reads finished; a few changes on the way, not one per figure.
    bool finished = false;
    for (std::size_t told = 1; !finished && told < 20; ++told) {
        ASSERT_TRUE(notices_.waitForCount(done, told));
        finished = stateOf(done) == DLENGINE_STATE_FINISHED;
    }
    EXPECT_TRUE(finished);
    EXPECT_LE(notices_.count(done), 5u);

    const std::int32_t missing = start("/video/1455026/none.mp4", "missing.mp4");
    ASSERT_TRUE(notices_.waitForCount(missing, 1));
    bool failed = false;
    for (std::size_t told = 1; !failed && told < 20; ++told) {
        ASSERT_TRUE(notices_.waitForCount(missing, told));
        failed = stateOf(missing) == DLENGINE_STATE_FAILED;
    }
    EXPECT_TRUE(failed);

    const std::int32_t paused = start(video(1), "paused.mp4");
    ASSERT_TRUE(notices_.waitForCount(paused, 1)); // its bytes began to come
    const std::size_t before = notices_.count(paused);
    dlengine::XL_StopTask(paused);
    ASSERT_TRUE(notices_.waitForCount(paused, before + 1));
    EXPECT_EQ(stateOf(paused), DLENGINE_STATE_PAUSED);
}

TEST_F(ChangeNotice, NothingIsToldOnceTheHostAskedForNoMore) {
    const std::int32_t first = start(video(0), "first.mp4");
    ASSERT_TRUE(notices_.waitForCount(first, 1));
    dlengine::tellChanges(nullptr, nullptr);
    const std::size_t told = notices_.count(first);
    const std::int32_t second = start(video(1), "second.mp4");
    // Both finish (the host asks) without a word to the host.
    for (std::int32_t handle : {first, second}) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (stateOf(handle) != DLENGINE_STATE_FINISHED &&
               std::chrono::steady_clock::now() < deadline)
            notices_.waitForCount(handle, notices_.count(handle) + 1, 20ms);
        EXPECT_EQ(stateOf(handle), DLENGINE_STATE_FINISHED);
    }
    EXPECT_EQ(notices_.count(first), told);
    EXPECT_EQ(notices_.count(second), 0u);
}

} // namespace
