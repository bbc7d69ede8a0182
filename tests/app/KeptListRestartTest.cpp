// The download list over a restart of the real program: a window closed with five rows,
// or killed (SIGKILL) in the middle of the third file, and a new process started after
// it shows the five rows as they were left; "下载" fetches the rows not done, and every
// file holds the served bytes.

#include "sandbox/CourseSandbox.h"
#include "tests/cli/ChildProcess.h"
#include "tests/support/FileChecks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int lessons = 5;

class KeptListRestart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(root_);
        fs::create_directories(folder());
        for (int k = 1; k <= lessons; ++k) {
            const std::string id = std::to_string(3000000 + k);
            paths_.push_back(CourseSandbox::videoPath(CourseSandbox::generatedCourseId, id, 4));
            titles_.push_back("第" + std::to_string(k) + "讲 Video lesson " + std::to_string(k) +
                              " 演示");
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    void startSandbox(std::int64_t videoSize, std::int64_t rate) {
        SandboxOptions options;
        options.port = 0;
        options.generatedLessons = lessons;
        options.videoSize = videoSize;
        options.rateLimitPerConnection = rate;
        videoSize_ = videoSize;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
    }
    fs::path folder() const { return root_ / "videos"; }
    ChildProcess::Setup driver(std::vector<std::string> arguments) const {
        ChildProcess::Setup setup;
        setup.program = KEPT_LIST_WINDOW_DRIVER;
        setup.arguments = std::move(arguments);
        setup.environment = {{"XDG_STATE_HOME", (root_ / "state").string()},
                             {"XDG_CONFIG_HOME", (root_ / "config").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
        return setup;
    }
    std::vector<std::string> fill(const std::string& then) const {
        return {"fill", sandbox_->host(), folder().string(),
                std::string(CourseSandbox::generatedCourseId), then};
    }
    std::string expected(int index) const {
        return CourseSandbox::videoContent(paths_[static_cast<std::size_t>(index)], videoSize_);
    }
    fs::path file(int index) const {
        return folder() / (titles_[static_cast<std::size_t>(index)] + ".mp4");
    }

    // Starts the program again, checks the rows it opens with (`completions`, row by
    // row), lets it download, and checks that every row is done and every file exact.
    void resumeAndExpect(const std::vector<std::string>& completions) {
        ChildProcess second(driver({"resume"}));
        ASSERT_EQ(second.finish(120s), 0) << second.errors();
        std::string opened;
        for (int k = 0; k < lessons; ++k) {
            opened += "row " + std::to_string(k + 1) + " " + titles_[static_cast<std::size_t>(k)] +
                      "|" + completions[static_cast<std::size_t>(k)] + "\n";
        }
        opened += "folder " + folder().string() + "\n";
        EXPECT_TRUE(second.output().starts_with(opened)) << second.output();
        for (int k = 0; k < lessons; ++k) {
            EXPECT_NE(second.output().find("done " + std::to_string(k + 1) + " 下载完毕\n"),
                      std::string::npos)
                << second.output();
            EXPECT_TRUE(holds(file(k), expected(k))) << file(k);
        }
    }

    const fs::path root_ =
        fs::temp_directory_path() / ("coursedl-kept-restart-" + std::to_string(getpid()));
    std::unique_ptr<CourseSandbox> sandbox_;
    std::int64_t videoSize_ = 0;
    std::vector<std::string> paths_;
    std::vector<std::string> titles_;
};

TEST_F(KeptListRestart, AWindowClosedWithFiveRowsComesBackWithThemAndFetchesThem) {
    startSandbox(256 * 1024, 0);
    {
        ChildProcess first(driver(fill("close")));
        ASSERT_EQ(first.finish(60s), 0) << first.errors();
        EXPECT_EQ(first.output(), "listed 5\n");
    }
    EXPECT_EQ(sandbox_->videoBytesSent(), 0);
    resumeAndExpect(std::vector<std::string>(lessons, ""));
}

TEST_F(KeptListRestart, AKilledWindowComesBackWithItsRowsAndContinuesThem) {
    constexpr std::int64_t videoSize = 1 << 20;
    startSandbox(videoSize, 256 * 1024); // four seconds a file
    std::map<std::string, std::int64_t> servedBefore;
    {
        ChildProcess first(driver(fill("download")));
        // More than two seconds into the third file: the list has been written since the
        // second one finished, and the engine has saved where the third stands.
        ASSERT_TRUE(first.readUntil(
            [&] { return sandbox_->videoBytesSent(paths_[2]) > videoSize * 6 / 10; }, 60s))
            << first.errors();
        first.sendSignal(SIGKILL);
        ASSERT_EQ(first.finish(10s), 128 + SIGKILL);
    }
    for (const std::string& path : paths_)
        servedBefore[path] = sandbox_->videoBytesSent(path);
    resumeAndExpect({"下载完毕", "下载完毕", "", "", ""});
    const auto servedNow = [&](int index) {
        const std::string& path = paths_[static_cast<std::size_t>(index)];
        return sandbox_->videoBytesSent(path) - servedBefore[path];
    };
    EXPECT_EQ(servedNow(0), 0);
    EXPECT_EQ(servedNow(1), 0);
    EXPECT_GT(servedNow(2), 0);
    EXPECT_LT(servedNow(2), videoSize); // continued, not fetched again
    EXPECT_EQ(servedNow(3), videoSize);
}

} // namespace
