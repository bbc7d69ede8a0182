// The engine under the faults a user meets: a partial file of another video, a damaged
// or stale control file, a file that changed on the server, two writers of one file,
// replies that come and go, and a full disk. Each ends with the exact bytes of the
// video asked for, or with a failure of its own code; never with a mixed file.

#include "contract/dlengine.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/WaitUntil.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void setRetryPolicy(int maxTries, int retryWaitSeconds, int timeoutSeconds) {
    ASSERT_TRUE(dlengine::setRetryPolicy(maxTries, retryWaitSeconds, timeoutSeconds));
}

std::string lessonId(int number) {
    return std::to_string(3000000 + number);
}

std::string videoPath(int lesson, int quality) {
    return CourseSandbox::videoPath(CourseSandbox::generatedCourseId, lessonId(lesson), quality);
}

std::string sideFile(const fs::path& file, const char* suffix) {
    return file.string() + suffix;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The engine's files beside a download, left while it is unfinished.
const char* const sideSuffixes[] = {".aria2", ".aria2__temp", ".aria2.rec", ".aria2.tmp"};

class EngineFaults : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ / "save";
        fs::create_directories(folder_);
        ASSERT_EQ(dlengine::XL_Init(), 1);
        setRetryPolicy(5, 1, 5);
    }

    void TearDown() override {
        dlengine::XL_UnInit();
        sandbox_.reset();
        disk_.reset();
        fs::remove_all(root_);
    }

    CourseSandbox& startSandbox(SandboxOptions options) {
        options.port = 0;
        options.generatedLessons = 12;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        EXPECT_TRUE(sandbox_->start());
        return *sandbox_;
    }

    std::string url(int lesson, int quality, const std::string& query = "") const {
        return "http://" + sandbox_->host() + videoPath(lesson, quality) + query;
    }
    std::string content(int lesson, int quality) const {
        return CourseSandbox::videoContent(videoPath(lesson, quality), sandbox_->videoSize());
    }
    std::int64_t served(int lesson, int quality) const {
        return sandbox_->videoBytesSent(videoPath(lesson, quality));
    }

    std::int32_t create(const std::string& address, const std::string& name) {
        param_.defineFields(address, {}, {}, utf8ToCp936(name), folder_.string() + "/", false, true,
                            true);
        info_.defineFields();
        const std::int32_t handle = dlengine::XL_CreateTask(param_.baseAddress());
        EXPECT_GT(handle, 0);
        return handle;
    }
    std::int32_t start(const std::string& address, const std::string& name) {
        const std::int32_t handle = create(address, name);
        EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
        return handle;
    }

    bool waitFor(std::int32_t handle, const std::function<bool(const TaskInfoRecord&)>& done,
                 std::chrono::milliseconds timeout = 30s) {
        return testsupport::waitUntil(
            [&] {
                return dlengine::XL_QueryTaskInfoEx(handle, info_.baseAddress()) != 0 &&
                       done(info_);
            },
            timeout);
    }

    // The state the task settles in (finished or failed), or 0 when it does not.
    std::int32_t settle(std::int32_t handle, std::chrono::milliseconds timeout = 60s) {
        return waitFor(
                   handle,
                   [](const TaskInfoRecord& i) {
                       return i.state() == DLENGINE_STATE_FINISHED ||
                              i.state() == DLENGINE_STATE_FAILED;
                   },
                   timeout)
                   ? info_.state()
                   : 0;
    }

    // Whether nothing but the video itself is left of a finished download.
    ::testing::AssertionResult onlyTheFile(const std::string& name) const {
        for (const char* suffix : sideSuffixes) {
            if (fs::exists(fs::symlink_status(sideFile(folder_ / name, suffix))))
                return ::testing::AssertionFailure() << name << suffix << " is left";
        }
        return ::testing::AssertionSuccess();
    }

    // Whether the record beside `file` holds a copy of the control file yet.
    static bool recordHasControlCopy(const fs::path& file) {
        const std::string record = fileBytes(sideFile(file, ".aria2.rec"));
        return record.find("\ncontrol ") != std::string::npos &&
               record.find("\ncontrol 0\n") == std::string::npos;
    }

    // Starts the tasks, lets each get at least `bytes` and a copy of its control file in
    // its record, and shuts the engine down, which leaves each file unfinished with its
    // control file; then starts a new engine.
    void leavePartials(const std::vector<std::pair<std::string, std::string>>& addressAndName,
                       std::int64_t bytes) {
        std::vector<std::int32_t> handles;
        for (const auto& [address, name] : addressAndName)
            handles.push_back(start(address, name));
        for (std::size_t k = 0; k < handles.size(); ++k) {
            const fs::path file = folder_ / addressAndName[k].second;
            ASSERT_TRUE(waitFor(handles[k], [&](const TaskInfoRecord& i) {
                return i.downloadedBytes() >= bytes && recordHasControlCopy(file);
            })) << file;
            ASSERT_LT(info_.downloadedBytes(), info_.totalSize()) << file;
        }
        ASSERT_EQ(dlengine::XL_UnInit(), 1);
        for (const auto& entry : addressAndName)
            ASSERT_TRUE(fs::exists(sideFile(folder_ / entry.second, ".aria2"))) << entry.second;
        ASSERT_EQ(dlengine::XL_Init(), 1);
    }

    fs::path root_;
    fs::path folder_;
    std::unique_ptr<SmallFileSystem> disk_;
    std::unique_ptr<CourseSandbox> sandbox_;
    TaskParamRecord param_;
    TaskInfoRecord info_;
};

// A partial file left by a stopped download, then changed or damaged before the next
// task of its name. The task ends with exact bytes of its own video: it continues the
// partial only when the partial holds that video and a sound control file is there (or
// can be put back from the engine's copy), and starts the file over otherwise.
TEST_F(EngineFaults, APartialFileIsContinuedOnlyWithItsOwnVideo) {
    constexpr std::int64_t size = 4 * 1024 * 1024;
    SandboxOptions options;
    options.videoSize = size;
    options.rateLimitPerConnection = 256 * 1024;
    startSandbox(options);
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> damage;
        int quality; // of the task that follows; the partial is of quality 4
        bool continued;
    };
    const auto keep = [](const fs::path&) {};
    const Case cases[] = {
        {"the same video under a new signature", keep, 4, true},
        {"another quality of the same lesson", keep, 5, false},
        {"control file emptied", [](const fs::path& f) { writeBytes(sideFile(f, ".aria2"), ""); },
         4, true},
        {"control file overwritten with garbage",
         [](const fs::path& f) { writeBytes(sideFile(f, ".aria2"), std::string(300, '\x5A')); }, 4,
         true},
        {"control file cut to half",
         [](const fs::path& f) { fs::resize_file(sideFile(f, ".aria2"), 100); }, 4, true},
        {"a partial of an earlier engine, without record",
         [](const fs::path& f) { fs::remove(sideFile(f, ".aria2.rec")); }, 4, false},
        {"record garbled", [](const fs::path& f) { writeBytes(sideFile(f, ".aria2.rec"), "x"); }, 4,
         false},
        {"control file emptied and no copy of it",
         [](const fs::path& f) {
             fs::remove(sideFile(f, ".aria2.rec"));
             writeBytes(sideFile(f, ".aria2"), "");
         },
         5, false},
        {"the partial file cut to nothing", [](const fs::path& f) { fs::resize_file(f, 0); }, 4,
         false},
        // What an earlier engine left of the rows it started on a full disk.
        {"an empty file and an empty control file",
         [](const fs::path& f) {
             fs::remove(sideFile(f, ".aria2.rec"));
             writeBytes(f, "");
             writeBytes(sideFile(f, ".aria2"), "");
         },
         4, false},
    };
    const auto nameOf = [](std::size_t k) { return "case-" + std::to_string(k) + ".mp4"; };
    std::vector<std::pair<std::string, std::string>> partials;
    for (std::size_t k = 0; k < std::size(cases); ++k)
        partials.emplace_back(url(static_cast<int>(k) + 1, 4, "?sign=first"), nameOf(k));
    ASSERT_NO_FATAL_FAILURE(leavePartials(partials, 1024 * 1024));
    for (std::size_t k = 0; k < std::size(cases); ++k)
        cases[k].damage(folder_ / nameOf(k));

    // Throttled still, so that the server sends no more than the engine takes, and what
    // it sends shows whether the file was continued.
    sandbox_->setRateLimitPerConnection(1024 * 1024);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        const int lesson = static_cast<int>(k) + 1;
        const std::int64_t servedBefore = served(lesson, c.quality);
        const std::int32_t handle = start(url(lesson, c.quality, "?sign=second"), nameOf(k));
        ASSERT_EQ(settle(handle), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
        EXPECT_TRUE(holds(folder_ / nameOf(k), content(lesson, c.quality)));
        EXPECT_TRUE(onlyTheFile(nameOf(k)));
        const std::int64_t fetched = served(lesson, c.quality) - servedBefore;
        if (c.continued)
            EXPECT_LT(fetched, size);
        else
            EXPECT_GE(fetched, size);
    }
}

// The video changed on the server (a new cut of the lesson, longer or shorter) after a
// download of it stopped: the partial is of no use, and the file starts over.
TEST_F(EngineFaults, APartialOfAVideoThatChangedLengthStartsOver) {
    for (const std::int64_t newSize : {5 * 1024 * 1024 + 3, 3 * 1024 * 1024 - 5}) {
        SCOPED_TRACE(newSize);
        SandboxOptions options;
        options.videoSize = 4 * 1024 * 1024;
        options.rateLimitPerConnection = 256 * 1024;
        startSandbox(options);
        ASSERT_NO_FATAL_FAILURE(leavePartials({{url(1, 4), "lesson.mp4"}}, 1024 * 1024));
        sandbox_->setVideoSize(newSize);
        sandbox_->setRateLimitPerConnection(0);
        const std::int32_t handle = start(url(1, 4), "lesson.mp4");
        ASSERT_EQ(settle(handle), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
        EXPECT_EQ(info_.totalSize(), newSize);
        EXPECT_TRUE(holds(folder_ / "lesson.mp4", content(1, 4)));
        EXPECT_TRUE(onlyTheFile("lesson.mp4"));
        fs::remove(folder_ / "lesson.mp4");
    }
}

// One writer per file: a second task of the same file, in this engine or in another
// program, fails with its own code while the first goes on to the exact bytes of its
// video; once the first is done, the file is complete for anyone.
TEST_F(EngineFaults, ASecondWriterOfAFileFailsAndTheFirstEndsWithItsOwnBytes) {
    SandboxOptions options;
    options.videoSize = 2 * 1024 * 1024;
    options.rateLimitPerConnection = 256 * 1024;
    startSandbox(options);

    const std::int32_t first = start(url(1, 4), "same.mp4");
    ASSERT_TRUE(waitFor(first, [](const TaskInfoRecord& i) { return i.downloadedBytes() > 0; }));
    const std::int32_t second = start(url(1, 5), "same.mp4");
    ASSERT_EQ(settle(second, 10s), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_FILE_EXISTS);
    ASSERT_EQ(settle(first), DLENGINE_STATE_FINISHED);
    EXPECT_TRUE(holds(folder_ / "same.mp4", content(1, 4)));

    // Another program writes the file: this one keeps its hands off.
    const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "engine_test_child";
    std::vector<std::string> args = {child.string(), url(2, 4), folder_.string() + "/",
                                     "other.mp4"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    testsupport::waitUntil([&] { return served(2, 4) != 0; });
    ASSERT_TRUE(fs::exists(folder_ / "other.mp4.aria2.rec"));
    const std::int32_t blocked = start(url(2, 5), "other.mp4");
    EXPECT_EQ(settle(blocked, 10s), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_ANOTHER_WRITER);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(holds(folder_ / "other.mp4", content(2, 4)));
    EXPECT_TRUE(onlyTheFile("other.mp4"));
    EXPECT_EQ(served(2, 5), 0);

    const std::int32_t after = start(url(2, 4), "other.mp4");
    ASSERT_EQ(settle(after), DLENGINE_STATE_FINISHED);
    EXPECT_EQ(info_.createFile(), 0); // already there
}

// The engine reads the save folder once for a run of files. A file that another program
// puts there afterwards, in the same run, is still never written: aria2 finds it in the
// way, and the engine judges it by its length as it judges any file it did not make.
TEST_F(EngineFaults, AFileThatAppearsAfterTheFolderWasReadIsNeverWritten) {
    SandboxOptions options;
    options.videoSize = 64 * 1024;
    startSandbox(options);
    ASSERT_EQ(settle(start(url(1, 4), "first.mp4")), DLENGINE_STATE_FINISHED);

    struct Case {
        const char* name;
        std::string bytes;
        std::int32_t state;
    };
    const Case cases[] = {
        {"other.mp4", "another program's file", DLENGINE_STATE_FAILED},
        {"empty.mp4", "", DLENGINE_STATE_FAILED},
        {"same.mp4", content(4, 4), DLENGINE_STATE_FINISHED},
    };
    for (const Case& c : cases)
        writeBytes(folder_ / c.name, c.bytes);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        const std::int32_t handle = start(url(static_cast<int>(k) + 2, 4), c.name);
        ASSERT_EQ(settle(handle), c.state);
        if (c.state == DLENGINE_STATE_FAILED)
            EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_FOREIGN_FILE);
        else
            EXPECT_EQ(info_.createFile(), 0);
        EXPECT_EQ(fileBytes(folder_ / c.name), c.bytes);
        EXPECT_TRUE(onlyTheFile(c.name));
    }
}

// The save folder removed between two files of a run is made again for the next one, as
// it is at the start of a run.
TEST_F(EngineFaults, ASaveFolderRemovedDuringARunIsMadeAgain) {
    SandboxOptions options;
    options.videoSize = 64 * 1024;
    startSandbox(options);
    ASSERT_EQ(settle(start(url(1, 4), "first.mp4")), DLENGINE_STATE_FINISHED);
    fs::remove_all(folder_);
    ASSERT_EQ(settle(start(url(2, 4), "second.mp4")), DLENGINE_STATE_FINISHED)
        << "code " << info_.failureCode();
    EXPECT_TRUE(holds(folder_ / "second.mp4", content(2, 4)));
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"second.mp4"}));
}

// Replies that fail now and then, in any order: a try that brought new bytes does not
// count against the tries, so the file ends exact unless the server keeps failing.
TEST_F(EngineFaults, TroubleThatComesAndGoesIsRetriedWhateverItsOrder) {
    setRetryPolicy(5, 1, 2);
    using F = VideoFault;
    const auto u = F::unavailable;
    struct Case {
        const char* what;
        std::vector<VideoFault> faults;
        DlengineFailure code; // none: finished
    };
    const Case cases[] = {
        {"a cut reply, then four 503s", {F::cut, u, u, u, u}, DLENGINE_FAILURE_NONE},
        {"four 503s, then a cut reply", {u, u, u, u, F::cut}, DLENGINE_FAILURE_NONE},
        {"cuts and 503s in turn", {F::cut, u, F::cut, u, F::cut, u}, DLENGINE_FAILURE_NONE},
        {"a reply that never comes, then a 503 and a cut",
         {F::silent, u, F::cut},
         DLENGINE_FAILURE_NONE},
        {"ten cut replies", std::vector<VideoFault>(10, F::cut), DLENGINE_FAILURE_NONE},
        {"ten 503s", std::vector<VideoFault>(10, u), DLENGINE_FAILURE_SERVER_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SandboxOptions options;
        options.videoSize = 1024 * 1024;
        options.videoFaults = c.faults;
        startSandbox(options);
        const std::int32_t handle = start(url(1, 4), "lesson.mp4");
        const std::int32_t state = settle(handle);
        if (c.code == DLENGINE_FAILURE_NONE) {
            ASSERT_EQ(state, DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
            EXPECT_TRUE(holds(folder_ / "lesson.mp4", content(1, 4)));
        } else {
            ASSERT_EQ(state, DLENGINE_STATE_FAILED);
            EXPECT_EQ(info_.failureCode(), c.code);
            // No byte came: nothing of the task is left.
            EXPECT_TRUE(fs::is_empty(folder_)) << *namesIn(folder_).begin();
        }
        dlengine::XL_UnInit();
        sandbox_.reset();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ASSERT_EQ(dlengine::XL_Init(), 1);
    }
}

// A download folder on a small file system that fills up: the file that was being
// written fails with the disk-full code, a task started on the full disk leaves nothing
// behind, and once there is room again the cut file is continued to its exact bytes.
TEST_F(EngineFaults, AFullDiskFailsWithItsCodeAndTheFileContinuesOnceThereIsRoom) {
    constexpr std::int64_t size = 8 * 1024 * 1024;
    disk_ = std::make_unique<SmallFileSystem>(folder_, "3m");
    if (!disk_->mounted())
        GTEST_SKIP() << disk_->whyNot();
    SandboxOptions options;
    options.videoSize = size;
    // Some seconds until the disk is full, so that the engine has kept a copy of the
    // control file.
    options.rateLimitPerConnection = 96 * 1024;
    startSandbox(options);

    const std::int32_t cut = start(url(1, 4), "cut.mp4");
    ASSERT_EQ(settle(cut), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_DISK_FULL);
    EXPECT_TRUE(fs::exists(folder_ / "cut.mp4.aria2"));

    const std::int32_t later = start(url(2, 4), "later.mp4");
    ASSERT_EQ(settle(later), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_DISK_FULL);
    EXPECT_FALSE(fs::exists(folder_ / "later.mp4"));
    EXPECT_TRUE(onlyTheFile("later.mp4"));

    ASSERT_TRUE(disk_->grow("40m"));
    sandbox_->setRateLimitPerConnection(1024 * 1024);
    const std::int64_t servedBefore = served(1, 4);
    const std::int32_t again = start(url(1, 4), "cut.mp4");
    ASSERT_EQ(settle(again), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
    EXPECT_TRUE(holds(folder_ / "cut.mp4", content(1, 4)));
    EXPECT_LT(served(1, 4) - servedBefore, size); // continued, not fetched anew
    const std::int32_t next = start(url(2, 4), "later.mp4");
    ASSERT_EQ(settle(next), DLENGINE_STATE_FINISHED);
    EXPECT_TRUE(holds(folder_ / "later.mp4", content(2, 4)));
    EXPECT_EQ(namesIn(folder_), (std::set<std::string>{"cut.mp4", "later.mp4"}));
}

// A task asked to follow another starts by itself the moment that one ends, finished or
// failed, and the caller learns that it did; after a full disk it stays unstarted and
// leaves nothing behind.
TEST_F(EngineFaults, ATaskAskedToFollowAnotherStartsWhenItEndsButNotAfterAFullDisk) {
    SandboxOptions options;
    options.videoSize = 256 * 1024;
    startSandbox(options);
    struct Case {
        const char* what;
        std::string firstAddress;
        std::int32_t firstEnd;
    };
    const Case cases[] = {
        {"finished", url(1, 4), DLENGINE_STATE_FINISHED},
        {"failed", "http://" + sandbox_->host() + "/video/none.mp4", DLENGINE_STATE_FAILED},
    };
    int lesson = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "next" + std::to_string(lesson) + ".mp4";
        const std::int32_t next = create(url(lesson, 4), name);
        const std::int32_t first =
            create(c.firstAddress, "first" + std::to_string(lesson) + ".mp4");
        ASSERT_TRUE(dlengine::followTask(first, next).has_value());
        ASSERT_EQ(dlengine::XL_StartTask(first), 1);
        EXPECT_EQ(settle(first), c.firstEnd);
        ASSERT_EQ(settle(next), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
        EXPECT_TRUE(holds(folder_ / name, content(lesson, 4)));
        EXPECT_EQ(dlengine::followTask(0, 0), next);
        ++lesson;
    }

    // A task of the file the ended one was to write waits for it to let go of the file.
    const std::int32_t sameFile = create(url(lesson, 4), "same.mp4");
    const std::int32_t failed = create(cases[1].firstAddress, "same.mp4");
    ASSERT_TRUE(dlengine::followTask(failed, sameFile).has_value());
    ASSERT_EQ(dlengine::XL_StartTask(failed), 1);
    ASSERT_EQ(settle(failed), DLENGINE_STATE_FAILED);
    ASSERT_EQ(settle(sameFile), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
    EXPECT_TRUE(holds(folder_ / "same.mp4", content(lesson, 4)));
    EXPECT_EQ(dlengine::followTask(0, 0), sameFile);
    ++lesson;

    // Withdrawn before the one it was to follow ends, the task is not started.
    const std::int32_t withdrawn = create(url(lesson, 4), "withdrawn.mp4");
    const std::int32_t before = create(url(lesson + 1, 4), "before.mp4");
    ASSERT_EQ(dlengine::followTask(before, withdrawn), 0);
    EXPECT_EQ(dlengine::followTask(0, 0), 0);
    ASSERT_EQ(dlengine::XL_StartTask(before), 1);
    ASSERT_EQ(settle(before), DLENGINE_STATE_FINISHED);
    ASSERT_EQ(dlengine::XL_QueryTaskInfoEx(withdrawn, info_.baseAddress()), 1);
    EXPECT_EQ(info_.state(), DLENGINE_STATE_PAUSED);

    disk_ = std::make_unique<SmallFileSystem>(folder_, "640k");
    if (!disk_->mounted())
        GTEST_SKIP() << disk_->whyNot();
    sandbox_->setVideoSize(1024 * 1024);
    const std::int32_t unstarted = create(url(lesson + 2, 4), "unstarted.mp4");
    const std::int32_t cut = create(url(lesson + 3, 4), "cut.mp4");
    ASSERT_TRUE(dlengine::followTask(cut, unstarted).has_value());
    ASSERT_EQ(dlengine::XL_StartTask(cut), 1);
    ASSERT_EQ(settle(cut), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_DISK_FULL);
    EXPECT_EQ(dlengine::followTask(0, 0), 0);
    ASSERT_EQ(dlengine::XL_QueryTaskInfoEx(unstarted, info_.baseAddress()), 1);
    EXPECT_EQ(info_.state(), DLENGINE_STATE_PAUSED);
    EXPECT_FALSE(fs::exists(folder_ / "unstarted.mp4"));
    EXPECT_TRUE(onlyTheFile("unstarted.mp4"));
}

// A task asked to follow any task starts when the first of the running ones ends, while
// the others still run. A task that meets a full disk takes the wish with it: a task that
// finishes after it starts nothing.
TEST_F(EngineFaults, ATaskAskedToFollowAnyTaskStartsWhenTheFirstEndsButNeverAfterAFullDisk) {
    SandboxOptions options;
    options.videoSize = 256 * 1024;
    // Two seconds and more for each file, so that `running` still runs when `next` starts.
    options.rateLimitPerConnection = 96 * 1024;
    startSandbox(options);
    const std::int32_t next = create(url(3, 4), "next.mp4");
    const std::int32_t running = start(url(1, 4), "running.mp4");
    const std::int32_t missing =
        create("http://" + sandbox_->host() + "/video/none.mp4", "gone.mp4");
    ASSERT_TRUE(dlengine::followTask(DLENGINE_ANY_TASK, next).has_value());
    ASSERT_EQ(dlengine::XL_StartTask(missing), 1);
    ASSERT_EQ(settle(missing), DLENGINE_STATE_FAILED);
    ASSERT_TRUE(
        waitFor(next, [](const TaskInfoRecord& i) { return i.state() != DLENGINE_STATE_PAUSED; }));
    ASSERT_EQ(dlengine::XL_QueryTaskInfoEx(running, info_.baseAddress()), 1);
    EXPECT_NE(info_.state(), DLENGINE_STATE_FINISHED);
    ASSERT_EQ(settle(next), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
    EXPECT_EQ(dlengine::followTask(0, 0), next);
    ASSERT_EQ(settle(running), DLENGINE_STATE_FINISHED);
    EXPECT_TRUE(holds(folder_ / "next.mp4", content(3, 4)));
    EXPECT_TRUE(holds(folder_ / "running.mp4", content(1, 4)));

    fs::remove_all(folder_);
    fs::create_directories(folder_);
    disk_ = std::make_unique<SmallFileSystem>(folder_, "640k");
    if (!disk_->mounted())
        GTEST_SKIP() << disk_->whyNot();
    sandbox_->setRateLimitPerConnection(0);
    sandbox_->setVideoSize(1024 * 1024);
    const std::int32_t unstarted = create(url(5, 4), "unstarted.mp4");
    const std::int32_t cut = create(url(6, 4), "cut.mp4");
    ASSERT_TRUE(dlengine::followTask(DLENGINE_ANY_TASK, unstarted).has_value());
    ASSERT_EQ(dlengine::XL_StartTask(cut), 1);
    ASSERT_EQ(settle(cut), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_DISK_FULL);
    // Room again, and a task that finishes.
    for (const char* name : {"cut.mp4", "cut.mp4.aria2", "cut.mp4.aria2.rec"})
        fs::remove(folder_ / name);
    sandbox_->setVideoSize(16 * 1024);
    const std::int32_t small = start(url(7, 4), "small.mp4");
    ASSERT_EQ(settle(small), DLENGINE_STATE_FINISHED) << "code " << info_.failureCode();
    EXPECT_EQ(dlengine::followTask(0, 0), 0);
    ASSERT_EQ(dlengine::XL_QueryTaskInfoEx(unstarted, info_.baseAddress()), 1);
    EXPECT_EQ(info_.state(), DLENGINE_STATE_PAUSED);
    EXPECT_FALSE(fs::exists(folder_ / "unstarted.mp4"));
}

} // namespace
