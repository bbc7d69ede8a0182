// The restart road: the program is killed (SIGKILL) in the middle of a course and
// started again, as a user would after a crash or a power cut. Parse, add all, "下载":
// the files that were complete read "已存在" and are not fetched again, the file cut off
// continues where it stopped, an unrelated file of a lesson's name stays as it is and
// its row says why it failed, and every file in the folder holds the served bytes.

#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The driver program (the real window) in a process of its own, its report lines
// collected as they come.
class Driver {
public:
    Driver(const std::string& host, const fs::path& folder) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string program = ROAD_WINDOW_DRIVER;
        const std::string folderText = folder.string();
        const char* args[] = {program.c_str(), host.c_str(), folderText.c_str(), "2000000",
                              nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(args),
                              environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::FILE* from = fdopen(fd, "r");
            char line[1024];
            while (std::fgets(line, sizeof line, from) != nullptr) {
                std::string text(line);
                if (!text.empty() && text.back() == '\n')
                    text.pop_back();
                std::lock_guard lock(mutex_);
                lines_.push_back(text);
            }
            std::fclose(from);
        });
    }
    ~Driver() {
        kill();
        reader_.join();
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    // Waits for the program's own end; its exit status.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    pid_t pid_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

TEST(RestartRoad, AKilledProgramStartedAgainContinuesTheCourse) {
    constexpr int lessons = 5;
    constexpr std::int64_t videoSize = 1 << 20;
    SandboxOptions options;
    options.port = 0;
    options.generatedLessons = lessons;
    options.videoSize = videoSize;
    options.rateLimitPerConnection = 256 * 1024; // four seconds a file
    CourseSandbox sandbox(options);
    ASSERT_TRUE(sandbox.start());
    const fs::path root =
        fs::temp_directory_path() / ("coursedl-restart-" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path folder = root / "a" / "b";
    fs::create_directories(folder);

    std::vector<std::string> paths, names;
    for (int k = 1; k <= lessons; ++k) {
        const std::string id = std::to_string(3000000 + k);
        paths.push_back(CourseSandbox::videoPath(CourseSandbox::generatedCourseId, id, 4));
        names.push_back("第" + std::to_string(k) + "讲 Video lesson " + std::to_string(k) +
                        " 演示.mp4");
    }
    const auto expected = [&](int index) {
        return CourseSandbox::videoContent(paths[static_cast<std::size_t>(index)], videoSize);
    };

    // First run: killed while the third file is under way, more than two seconds into
    // it, so that the engine has saved where the file stands (it does every second).
    {
        Driver first(sandbox.host(), folder);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return sandbox.videoBytesSent(paths[2]) > videoSize * 6 / 10; }, 60s))
            << "the third file never got far";
        first.kill();
    }
    for (int index : {0, 1})
        ASSERT_TRUE(holds(folder / names[static_cast<std::size_t>(index)], expected(index)));
    ASSERT_TRUE(fs::exists(folder / names[2]));
    // The user's own file under the fourth lesson's name.
    std::ofstream(folder / names[3], std::ios::binary) << "my own notes";

    std::map<std::string, std::int64_t> servedBefore;
    for (const std::string& path : paths)
        servedBefore[path] = sandbox.videoBytesSent(path);
    Driver second(sandbox.host(), folder);
    EXPECT_EQ(second.wait(), 0);
    const std::vector<std::string> report = second.lines();
    const std::set<std::string> lines(report.begin(), report.end());
    EXPECT_TRUE(lines.contains("row 1 已存在"));
    EXPECT_TRUE(lines.contains("row 2 已存在"));
    EXPECT_TRUE(lines.contains("row 3 下载完毕"));
    EXPECT_TRUE(lines.contains("row 4 下载失败：同名文件已存在且内容不同"));
    EXPECT_TRUE(lines.contains("row 5 下载完毕"));
    EXPECT_TRUE(lines.contains("pass 下载结束：完成 2 个，已存在 2 个，失败 1 个"));

    const auto servedNow = [&](int index) {
        const std::string& path = paths[static_cast<std::size_t>(index)];
        return sandbox.videoBytesSent(path) - servedBefore[path];
    };
    EXPECT_EQ(servedNow(0), 0);
    EXPECT_EQ(servedNow(1), 0);
    EXPECT_GT(servedNow(2), 0);
    EXPECT_LT(servedNow(2), videoSize); // continued, not fetched again
    EXPECT_EQ(servedNow(3), 0);
    for (int index : {0, 1, 2, 4}) {
        EXPECT_TRUE(holds(folder / names[static_cast<std::size_t>(index)], expected(index)));
    }
    EXPECT_EQ(fileBytes(folder / names[3]), "my own notes");
    // Nothing but the five files in the folder, nothing outside it.
    EXPECT_EQ(namesIn(folder), std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(namesIn(folder.parent_path()), std::set<std::string>{"b"});
    EXPECT_EQ(namesIn(root), std::set<std::string>{"a"});
    fs::remove_all(root);
}

} // namespace
