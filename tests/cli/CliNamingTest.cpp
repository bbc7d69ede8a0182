// coursedl-cli keeping courses as people keep them: numbered names, a folder per course,
// and a lesson whose complete file is already in the folder under another naming
// reported as there, never fetched a second time (the sandbox counts the bytes it sends).

#include "tests/cli/ChildProcess.h"

#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string lessonId(int number) {
    return std::to_string(3000000 + number);
}

std::string titleOf(int number) {
    return "第" + std::to_string(number) + "讲 Video lesson " + std::to_string(number) + " 演示";
}

int linesWith(const std::string& text, const std::string& part) {
    std::istringstream in(text);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(part) != std::string::npos;
    return count;
}

class CliNaming : public ::testing::Test {
protected:
    void start(int lessons, std::int64_t videoSize) {
        lessons_ = lessons;
        SandboxOptions options;
        options.port = 0;
        options.generatedLessons = lessons;
        options.videoSize = videoSize;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
        root_ = fs::temp_directory_path() /
                ("coursedl-cli-naming-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        folder_ = root_ / "out";
    }
    void TearDown() override { fs::remove_all(root_); }

    // A whole run over the course with `naming` options; its exit status and output.
    std::pair<std::optional<int>, std::string> run(const std::vector<std::string>& naming) {
        ChildProcess::Setup setup;
        setup.program = programFolder() + "/coursedl-cli";
        setup.arguments = {"--service", sandbox_->host(), "-o", folder_.string()};
        setup.arguments.insert(setup.arguments.end(), naming.begin(), naming.end());
        setup.arguments.push_back("http://" + sandbox_->host() + "/course/introduction/" +
                                  std::string(CourseSandbox::generatedCourseId) + ".htm");
        ChildProcess child(setup);
        EXPECT_TRUE(child.started());
        const std::optional<int> status = child.finish(std::chrono::seconds(120));
        EXPECT_EQ(child.errors(), "");
        return {status, child.output()};
    }

    std::string bytesOf(int number) const {
        return CourseSandbox::videoContent(
            CourseSandbox::videoPath(CourseSandbox::generatedCourseId, lessonId(number), 4),
            sandbox_->videoSize());
    }
    std::string courseFolder() const {
        return "生成的课程 Generated course (" + std::to_string(lessons_) + " 讲)";
    }
    std::string numbered(int number) const {
        const std::string digits = std::to_string(number);
        const std::size_t width = std::max<std::size_t>(2, std::to_string(lessons_).size());
        return std::string(width - digits.size(), '0') + digits + " " + titleOf(number) + ".mp4";
    }
    // Every lesson's file is exactly its video, named as given in `folder`.
    void expectEveryFile(const fs::path& folder, bool numberedNames) const {
        std::set<std::string> expected;
        for (int number = 1; number <= lessons_; ++number) {
            const std::string name = numberedNames ? numbered(number) : titleOf(number) + ".mp4";
            expected.insert(name);
            EXPECT_TRUE(holds(folder / name, bytesOf(number))) << name;
        }
        EXPECT_EQ(namesIn(folder), expected);
    }

    int lessons_ = 0;
    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path root_;
    fs::path folder_;
};

// Fetched once with both choices; every other naming finds the files there.
TEST_F(CliNaming, ACourseOfFiveInItsFolderWithNumbersIsNeverFetchedAgain) {
    start(5, 64 * 1024);
    const auto [status, output] = run({"--numbered", "--course-folder"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(linesWith(output, " downloaded: "), 5) << output;
    EXPECT_EQ(namesIn(folder_), std::set<std::string>{courseFolder()});
    expectEveryFile(folder_ / courseFolder(), true);

    const std::int64_t served = sandbox_->videoBytesSent();
    for (const std::vector<std::string>& naming :
         {std::vector<std::string>{}, {"--numbered"}, {"--course-folder"}}) {
        SCOPED_TRACE(naming.empty() ? "titles only" : naming.front());
        const auto [again, said] = run(naming);
        EXPECT_EQ(again, 0) << said;
        EXPECT_EQ(linesWith(said, " already there: "), 5) << said;
        EXPECT_EQ(sandbox_->videoBytesSent(), served);
    }
    // Nothing new in the save folder or the course's folder.
    EXPECT_EQ(namesIn(folder_), std::set<std::string>{courseFolder()});
    expectEveryFile(folder_ / courseFolder(), true);
}

TEST_F(CliNaming, ACourseOfThreeHundredIsNumberedWithThreeDigits) {
    start(300, 2 * 1024);
    const auto [status, output] = run({"--numbered"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(linesWith(output, " downloaded: "), 300);
    expectEveryFile(folder_, true);
    EXPECT_TRUE(fs::exists(folder_ / ("001 " + titleOf(1) + ".mp4")));
    EXPECT_TRUE(fs::exists(folder_ / ("300 " + titleOf(300) + ".mp4")));

    // The same course in a folder of its own, unnumbered: there already, under numbers.
    const std::int64_t served = sandbox_->videoBytesSent();
    const auto [again, said] = run({"--course-folder"});
    EXPECT_EQ(again, 0) << said;
    EXPECT_EQ(linesWith(said, " already there: "), 300);
    EXPECT_EQ(sandbox_->videoBytesSent(), served);
    EXPECT_FALSE(fs::exists(folder_ / courseFolder()));
}

} // namespace
