// coursedl-cli on the road where downloads go wrong: a run stopped and continued at
// another quality, a control file damaged between two runs, a video that changed on
// the server, two runs into one folder at once, and replies that fail now and then.
// Every file ends with the exact bytes of one video, or its lesson fails with a named
// reason; never with a mix of two videos.

#include "tests/cli/ChildProcess.h"

#include "sandbox/CourseSandbox.h"
#include "sandbox/PlainCallReplies.h"
#include "tests/support/FileChecks.h"
#include "tests/support/SmallFileSystem.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string lessonId(int number) {
    return std::to_string(3000000 + number);
}

std::string fileOf(int number) {
    return "第" + std::to_string(number) + "讲 Video lesson " + std::to_string(number) +
           " 演示.mp4";
}

std::string videoPath(int number, int quality) {
    return CourseSandbox::videoPath(CourseSandbox::generatedCourseId, lessonId(number), quality);
}

class CliFaults : public ::testing::Test {
protected:
    void startSandbox(SandboxOptions options, int lessons = 5) {
        options.port = 0;
        options.generatedLessons = lessons;
        // Addresses signed anew with every parse, as the platform's are.
        options.signedAddresses = true;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
    }

    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("coursedl-cli-faults-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        folder_ = root_ / "out";
        fs::create_directories(folder_);
    }

    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<ChildProcess> run(std::vector<std::string> arguments) const {
        ChildProcess::Setup setup;
        setup.program = programFolder() + "/coursedl-cli";
        setup.arguments = {"--service", sandbox_->host(), "-o", folder_.string()};
        setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
        setup.arguments.push_back("http://" + sandbox_->host() + "/course/introduction/" +
                                  std::string(CourseSandbox::generatedCourseId) + ".htm");
        auto child = std::make_unique<ChildProcess>(setup);
        EXPECT_TRUE(child->started());
        return child;
    }

    std::string content(int number, int quality) const {
        return CourseSandbox::videoContent(videoPath(number, quality), sandbox_->videoSize());
    }
    std::int64_t served(int number, int quality) const {
        return sandbox_->videoBytesSent(videoPath(number, quality));
    }
    // How often each lesson's video information was asked for, by lesson number.
    std::map<int, int> videoInfoCalls() const {
        std::map<int, int> calls;
        for (const ReceivedCall& call : sandbox_->plainCalls()) {
            const PlainCall fields = parsePlainCallBody(call.body);
            if (fields.methodName == "getVideoLearnInfo")
                ++calls[std::stoi(fields.param0) - 3000000];
        }
        return calls;
    }

    // A run of lesson `number` at `quality`, stopped with Ctrl-C a quarter into its file.
    void stopMidFile(int number, int quality) {
        const auto stopped = run({"-q", std::to_string(quality), "-i", std::to_string(number)});
        const std::int64_t size = sandbox_->videoSize();
        ASSERT_TRUE(stopped->readUntil([&] { return served(number, quality) >= size / 4; }))
            << stopped->errors();
        stopped->sendSignal(SIGINT);
        ASSERT_EQ(stopped->finish(), 130) << stopped->errors();
        ASSERT_TRUE(fs::exists(folder_ / (fileOf(number) + ".aria2")));
    }

    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path root_;
    fs::path folder_;
};

// A run stopped in the middle of a file, then something changes before the same lesson
// is downloaded again: the second run ends with the exact bytes of the video it asked
// for, says "downloaded", and the run after it finds the file complete.
TEST_F(CliFaults, ARunAfterAStopEndsWithTheExactVideoItAskedFor) {
    SandboxOptions options;
    options.videoSize = 2 * 1024 * 1024;
    options.rateLimitPerConnection = 512 * 1024;
    startSandbox(options);
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> change;
        int quality; // of the second run; the first is at 4
    };
    CourseSandbox& sandbox = *sandbox_;
    const auto damage = [](const std::string& bytes) {
        return [bytes](const fs::path& file) {
            std::ofstream(file.string() + ".aria2", std::ios::binary | std::ios::trunc) << bytes;
        };
    };
    const Case cases[] = {
        {"another quality", [](const fs::path&) {}, 5},
        {"control file emptied", damage(""), 4},
        {"control file overwritten with garbage", damage(std::string(300, '\x5A')), 4},
        {"control file cut to half",
         [](const fs::path& file) { fs::resize_file(file.string() + ".aria2", 100); }, 4},
        // Last: every video of the server is longer from now on.
        {"the video is longer on the server now",
         [&sandbox](const fs::path&) { sandbox.setVideoSize(3 * 1024 * 1024 + 7); }, 4},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const int number = static_cast<int>(k) + 1;
        const fs::path file = folder_ / fileOf(number);
        ASSERT_NO_FATAL_FAILURE(stopMidFile(number, 4));
        c.change(file);

        const auto second = run({"-q", std::to_string(c.quality), "-i", std::to_string(number)});
        EXPECT_EQ(second->finish(), 0) << second->errors();
        EXPECT_EQ(second->output().rfind("#" + std::to_string(number) + " downloaded: ", 0), 0u)
            << second->output();
        EXPECT_TRUE(holds(file, content(number, c.quality)));

        const auto third = run({"-q", std::to_string(c.quality), "-i", std::to_string(number)});
        EXPECT_EQ(third->finish(), 0) << third->errors();
        EXPECT_EQ(third->output().rfind("#" + std::to_string(number) + " already there: ", 0), 0u)
            << third->output();
    }
    std::set<std::string> expected;
    for (std::size_t k = 0; k < std::size(cases); ++k)
        expected.insert(fileOf(static_cast<int>(k) + 1));
    EXPECT_EQ(namesIn(folder_), expected);
}

// Two runs into one folder at once, at two qualities: a file one of them writes is not
// touched by the other, whose lesson fails with the reason and whose queue goes on.
TEST_F(CliFaults, TwoRunsIntoOneFolderNeverMixTheirVideos) {
    SandboxOptions options;
    options.videoSize = 1024 * 1024;
    options.rateLimitPerConnection = 384 * 1024;
    startSandbox(options);
    const auto high = run({"-q", "4", "-i", "1-3"});
    const auto low = run({"-q", "5", "-i", "1-3"});
    const std::optional<int> highStatus = high->finish();
    const std::optional<int> lowStatus = low->finish();
    ASSERT_TRUE(highStatus && lowStatus);
    EXPECT_LE(*highStatus, 1) << high->errors();
    EXPECT_LE(*lowStatus, 1) << low->errors();
    const std::string both = high->output() + low->output();
    EXPECT_NE(both.find("(another download is writing this file"), std::string::npos) << both;

    // A third run completes what the two left undone.
    const auto third = run({"-q", "4", "-i", "1-3"});
    EXPECT_EQ(third->finish(), 0) << third->output() << third->errors();
    for (int number = 1; number <= 3; ++number) {
        const fs::path file = folder_ / fileOf(number);
        EXPECT_TRUE(holds(file, content(number, 4)) || holds(file, content(number, 5)))
            << fileOf(number) << " holds neither video whole";
    }
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{fileOf(1), fileOf(2), fileOf(3)}));
}

// A course of 20,000 lessons has a plan of some 8 MB: it is listed, and its lessons
// download.
TEST_F(CliFaults, ACourseOfTwentyThousandLessonsListsAndDownloads) {
    SandboxOptions options;
    options.videoSize = 1000;
    startSandbox(options, 20000);
    const auto last = run({"-i", "20000"});
    EXPECT_EQ(last->finish(180s), 0) << last->output() << last->errors();
    EXPECT_TRUE(holds(folder_ / fileOf(20000), content(20000, 4)));
}

// A reply cut in the middle, then four 503s: retried as any transient trouble, the
// lesson ends with its exact bytes.
TEST_F(CliFaults, ACutReplyThenFour503sStillGivesTheExactFile) {
    SandboxOptions options;
    options.videoSize = 1024 * 1024;
    using F = VideoFault;
    options.videoFaults = {F::cut, F::unavailable, F::unavailable, F::unavailable, F::unavailable};
    startSandbox(options);
    const auto lesson = run({"-i", "1"});
    EXPECT_EQ(lesson->finish(90s), 0) << lesson->output() << lesson->errors();
    EXPECT_TRUE(holds(folder_ / fileOf(1), content(1, 4)));
}

// A flaky server: a fifth of the video requests meet a 503, a body cut in half or 3 s of
// silence after the reply head, the same ones in every run of the seed. Every one of 300
// short lessons ends exact, and the run says so.
TEST_F(CliFaults, ChaosOnAFifthOfTheRequestsStillEndsEveryFileExact) {
    SandboxOptions options;
    options.videoSize = 16 * 1024;
    options.chaosRate = 0.2;
    options.chaosSeed = 7;
    startSandbox(options, 300);
    const auto all = run({});
    EXPECT_EQ(all->finish(600s), 0) << all->output() << all->errors();
    for (int number = 1; number <= 300; ++number)
        ASSERT_TRUE(holds(folder_ / fileOf(number), content(number, 4))) << number;
}

// The save folder on a small file system that fills up in the second lesson: the run
// stops there with the truth (the row's reason, a line on standard error, status 1) and
// starts no later lesson; once there is room the same command ends every file exactly,
// continuing the cut one.
TEST_F(CliFaults, AFullDiskStopsTheRunAndTheSameCommandEndsItOnceThereIsRoom) {
    SmallFileSystem disk(folder_, "1536k");
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot();
    SandboxOptions options;
    options.videoSize = 1024 * 1024;
    // Some seconds a file, so that the engine keeps a copy of the cut file's control file.
    options.rateLimitPerConnection = 256 * 1024;
    startSandbox(options, 4);

    const auto full = run({});
    EXPECT_EQ(full->finish(std::chrono::seconds(120)), 1) << full->errors();
    EXPECT_NE(full->output().find("#1 downloaded: "), std::string::npos) << full->output();
    EXPECT_NE(
        full->output().find("#2 failed: " + fileOf(2) + " (the disk is full, engine code 21)"),
        std::string::npos)
        << full->output();
    EXPECT_NE(full->output().find("1 failed, 2 not done"), std::string::npos) << full->output();
    EXPECT_EQ(full->output().find("#3 "), std::string::npos) << full->output();
    EXPECT_NE(full->errors().find("the disk is full"), std::string::npos) << full->errors();
    // Nothing of the lessons after the cut one.
    for (int number : {3, 4}) {
        for (const std::string& name : namesIn(folder_))
            EXPECT_EQ(name.find(fileOf(number).substr(0, fileOf(number).size() - 4)),
                      std::string::npos)
                << name;
    }

    ASSERT_TRUE(disk.grow("40m"));
    sandbox_->setRateLimitPerConnection(1024 * 1024);
    const std::int64_t cutServed = served(2, 4);
    const auto again = run({});
    EXPECT_EQ(again->finish(std::chrono::seconds(120)), 0) << again->errors();
    EXPECT_NE(again->output().find("#1 already there: "), std::string::npos) << again->output();
    for (int number = 1; number <= 4; ++number)
        EXPECT_TRUE(holds(folder_ / fileOf(number), content(number, 4))) << number;
    EXPECT_LT(served(2, 4) - cutServed, sandbox_->videoSize()); // continued, not anew
    std::set<std::string> expected;
    for (int number = 1; number <= 4; ++number)
        expected.insert(fileOf(number));
    EXPECT_EQ(namesIn(folder_), expected);
}

// Five lessons whose addresses expire (after 2 s) before the later ones' turn, each of
// those a task prepared to follow the one before: a refused address brings one question
// to the service and no round of retries, and every file ends exact. --json tells each
// question as an address_refresh event.
TEST_F(CliFaults, ExpiredAddressesAreAskedForAnewAndEveryFileEndsExact) {
    SandboxOptions options;
    options.videoSize = 500 * 1000;
    options.rateLimitPerConnection = 500 * 1000;
    options.addressLifetimeSeconds = 2;
    startSandbox(options);
    const auto all = run({"--json"});
    ASSERT_EQ(all->finish(), 0) << all->output() << all->errors();
    std::map<int, int> refreshes;
    int total = 0;
    std::istringstream lines(all->output());
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "address_refresh") {
            ++refreshes[event.value("number", 0)];
            ++total;
        }
    }
    // The last two start at least 3 s after their addresses were handed out.
    EXPECT_GE(total, 2) << all->output();
    const std::map<int, int> calls = videoInfoCalls();
    for (int number = 1; number <= 5; ++number) {
        SCOPED_TRACE(number);
        EXPECT_TRUE(holds(folder_ / fileOf(number), content(number, 4)));
        // The parse's question, and one for each refusal.
        EXPECT_EQ(calls.count(number) ? calls.at(number) : 0, 1 + refreshes[number]);
    }
    // A refused task makes aria2's request and the engine's own question, and a task
    // prepared to follow it that the engine started as it ended may have made as many;
    // a round of retries would make five or more for each.
    EXPECT_LE(sandbox_->refusedVideoRequests(), 4 * total);
}

// A file whose first reply is cut (2.5 s in) after its address expired (2 s): the run
// says it asks for a new address, and the file is continued from the fresh one, not
// fetched again.
TEST_F(CliFaults, AFileCutAfterItsAddressExpiredIsContinuedFromAFreshAddress) {
    SandboxOptions options;
    options.videoSize = 1400 * 1000; // one connection
    options.rateLimitPerConnection = 400 * 1000;
    options.addressLifetimeSeconds = 2;
    options.cutFirstReplyOfEachFileAt = 1000 * 1000;
    startSandbox(options);
    const auto lesson = run({"-i", "1"});
    ASSERT_EQ(lesson->finish(), 0) << lesson->output() << lesson->errors();
    EXPECT_TRUE(holds(folder_ / fileOf(1), content(1, 4)));
    EXPECT_LT(served(1, 4), sandbox_->videoSize() * 5 / 4);
    const std::string said =
        "#1 the video address has expired: asking for a new one (" + fileOf(1) + ")\n";
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = lesson->output().find(said, at)) != std::string::npos;
         at += said.size())
        ++lines;
    EXPECT_GE(lines, 1u) << lesson->output();
    EXPECT_EQ(static_cast<int>(lines) + 1, videoInfoCalls()[1]) << lesson->output();
}

} // namespace
