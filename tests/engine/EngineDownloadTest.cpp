// The engine library driven through the system's loader and records, against real
// servers on 127.0.0.1.

#include "contract/dlengine.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "sandbox/CourseSandbox.h"
#include "sandbox/SandboxCatalog.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/TinyProxy.h"
#include "tests/support/WaitUntil.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Finished or failed: the task does nothing more until it is started again.
bool hasSettled(const TaskInfoRecord& info) {
    return info.state() == DLENGINE_STATE_FINISHED || info.state() == DLENGINE_STATE_FAILED;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view courseId = CourseSandbox::sampleCourseId;
constexpr std::string_view lessonId = "1002185001";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Short pauses and time-outs for the tasks of these tests (the library is loaded by the
// first XL_Init).
void shortenRetries(int maxTries, int retryWaitSeconds, int timeoutSeconds) {
    ASSERT_TRUE(dlengine::setRetryPolicy(maxTries, retryWaitSeconds, timeoutSeconds));
}

struct TaskWish {
    std::string url;
    std::string fileNameUtf8 = "lesson.mp4";
    std::string folder;
    bool useResume = true;
    bool noSmartNaming = true;
    std::string referrer;
    std::string cookies;
};

class EngineDownload : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        folder_ = root_ / "save";
        ASSERT_EQ(dlengine::XL_Init(), 1);
        shortenRetries(10, 1, 5);
    }

    // The engine closes first: its session keeps connections to the sandbox open between
    // tasks, and a sandbox stopped before would wait out their keep-alive time.
    void TearDown() override {
        dlengine::XL_UnInit();
        sandboxes_.clear();
        fs::remove_all(root_);
    }

    CourseSandbox* startSandbox(SandboxOptions options) {
        options.port = 0;
        sandboxes_.push_back(std::make_unique<CourseSandbox>(options));
        EXPECT_TRUE(sandboxes_.back()->start());
        return sandboxes_.back().get();
    }

    static std::string videoPath() { return CourseSandbox::videoPath(courseId, lessonId, 4); }
    static std::string videoUrl(const CourseSandbox& sandbox) {
        return "http://" + sandbox.host() + videoPath();
    }

    std::int32_t create(const TaskWish& wish) {
        const std::string folder = wish.folder.empty() ? folder_.string() + "/" : wish.folder;
        param_.defineFields(wish.url, wish.referrer, wish.cookies, utf8ToCp936(wish.fileNameUtf8),
                            utf8ToCp936(folder), false, wish.noSmartNaming, wish.useResume);
        info_.defineFields();
        return dlengine::XL_CreateTask(param_.baseAddress());
    }

    std::int32_t createAndStart(std::string url, std::string name = "lesson.mp4",
                                std::string folder = {}, bool useResume = true,
                                std::string referrer = {}, std::string cookies = {}) {
        TaskWish wish;
        wish.url = std::move(url);
        wish.fileNameUtf8 = std::move(name);
        wish.folder = std::move(folder);
        wish.useResume = useResume;
        wish.referrer = std::move(referrer);
        wish.cookies = std::move(cookies);
        const std::int32_t handle = create(wish);
        EXPECT_GT(handle, 0);
        EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
        return handle;
    }

    // Polls until `done` holds for the task's record; false on time-out.
    bool waitFor(std::int32_t handle, const std::function<bool(const TaskInfoRecord&)>& done,
                 std::chrono::milliseconds timeout = 20s) {
        return testsupport::waitUntil(
            [&] {
                return dlengine::XL_QueryTaskInfoEx(handle, info_.baseAddress()) != 0 &&
                       done(info_);
            },
            timeout, 20ms);
    }

    bool waitForState(std::int32_t handle, DlengineState state,
                      std::chrono::milliseconds timeout = 20s) {
        return waitFor(
            handle, [state](const TaskInfoRecord& info) { return info.state() == state; }, timeout);
    }

    std::int32_t queryState(std::int32_t handle) {
        EXPECT_EQ(dlengine::XL_QueryTaskInfoEx(handle, info_.baseAddress()), 1);
        return info_.state();
    }

    fs::path root_;
    fs::path folder_;
    TaskParamRecord param_;
    TaskInfoRecord info_;
    std::vector<std::unique_ptr<CourseSandbox>> sandboxes_;
};

TEST_F(EngineDownload, CompletesWithExactlyTheServersBytesInAFolderItCreates) {
    SandboxOptions options;
    options.videoSize = 3 * 1024 * 1024 + 17;
    auto sandbox = startSandbox(options);
    folder_ = root_ / "new" / "nested";
    const std::string name = "第一讲 课程介绍.mp4";
    const std::int32_t handle = createAndStart(videoUrl(*sandbox), name);

    ASSERT_TRUE(waitFor(handle, [](const TaskInfoRecord& i) {
        return i.state() != DLENGINE_STATE_PAUSED && i.state() != DLENGINE_STATE_FAILED;
    }));
    ASSERT_TRUE(waitFor(
        handle, [](const TaskInfoRecord& i) { return i.state() == DLENGINE_STATE_FINISHED; }));
    // Finished means complete under the final name, with no control file left.
    EXPECT_FALSE(fs::exists(folder_ / (name + ".aria2")));
    EXPECT_EQ(readFile(folder_ / name),
              CourseSandbox::videoContent(videoPath(), options.videoSize));
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_NONE);
    EXPECT_EQ(info_.fileName(), utf8ToCp936(name));
    EXPECT_EQ(info_.totalSize(), options.videoSize);
    EXPECT_EQ(info_.downloadedBytes(), options.videoSize);
    EXPECT_EQ(info_.totalSources(), 3); // whole MiB pieces the file allows
    EXPECT_EQ(info_.speed(), 0);
    EXPECT_EQ(info_.createFile(), 1); // the engine wrote the file
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(EngineDownload, PausesAndResumesWithoutLosingBytes) {
    SandboxOptions options;
    options.videoSize = 8 * 1024 * 1024;
    options.rateLimitPerConnection = 512 * 1024;
    auto sandbox = startSandbox(options);
    const std::int32_t handle = createAndStart(videoUrl(*sandbox));
    ASSERT_TRUE(waitFor(handle, [](const TaskInfoRecord& i) {
        return i.state() == DLENGINE_STATE_DOWNLOADING && i.downloadedBytes() >= 2 * 1024 * 1024 &&
               i.availableSources() > 1;
    }));

    EXPECT_EQ(dlengine::XL_StopTask(handle), 1);
    const std::int32_t rightAfterStop = queryState(handle);
    EXPECT_TRUE(rightAfterStop == DLENGINE_STATE_STOPPING ||
                rightAfterStop == DLENGINE_STATE_PAUSED)
        << rightAfterStop;
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_PAUSED, 5s));
    const std::int64_t pausedAt = info_.downloadedBytes();
    EXPECT_LT(pausedAt, options.videoSize);
    EXPECT_EQ(info_.speed(), 0);
    // Once the engine has let go of its connections nothing more can come while paused.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return sandbox->videoRepliesInProgress() == 0; }, 10s, 1ms));
    EXPECT_EQ(queryState(handle), DLENGINE_STATE_PAUSED);
    EXPECT_EQ(info_.downloadedBytes(), pausedAt);

    EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
    // Never "paused" once resumed, or the controller would stop polling.
    const std::int32_t rightAfterStart = queryState(handle);
    EXPECT_TRUE(rightAfterStart == DLENGINE_STATE_REQUESTING ||
                rightAfterStart == DLENGINE_STATE_DOWNLOADING)
        << rightAfterStart;
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FINISHED));
    EXPECT_EQ(readFile(folder_ / "lesson.mp4"),
              CourseSandbox::videoContent(videoPath(), options.videoSize));
    // What arrived before the pause was kept, not fetched again.
    EXPECT_LT(sandbox->videoBytesSent(), options.videoSize + 1024 * 1024);
}

TEST_F(EngineDownload, UnInitLeavesAPartialFileThatTheNextEngineContinues) {
    SandboxOptions options;
    options.videoSize = 8 * 1024 * 1024;
    options.rateLimitPerConnection = 512 * 1024;
    auto sandbox = startSandbox(options);
    const std::int32_t first = createAndStart(videoUrl(*sandbox));
    ASSERT_TRUE(waitFor(
        first, [](const TaskInfoRecord& i) { return i.downloadedBytes() >= 2 * 1024 * 1024; }));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(dlengine::XL_UnInit(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(fs::exists(folder_ / "lesson.mp4.aria2"));
    EXPECT_EQ(dlengine::XL_QueryTaskInfoEx(first, info_.baseAddress()), 0);

    ASSERT_EQ(dlengine::XL_Init(), 1);
    const std::int64_t sentBefore = sandbox->videoBytesSent();
    const std::int32_t second = createAndStart(videoUrl(*sandbox));
    EXPECT_NE(second, first);
    ASSERT_TRUE(waitForState(second, DLENGINE_STATE_FINISHED));
    EXPECT_LT(sandbox->videoBytesSent() - sentBefore, options.videoSize - 1024 * 1024);
    EXPECT_EQ(readFile(folder_ / "lesson.mp4"),
              CourseSandbox::videoContent(videoPath(), options.videoSize));
    EXPECT_FALSE(fs::exists(folder_ / "lesson.mp4.aria2"));
    EXPECT_EQ(info_.createFile(), 1); // written by the engine, if by an earlier one
}

TEST_F(EngineDownload, CutRepliesAndEarly503sStillGiveTheExactFile) {
    SandboxOptions options;
    options.videoSize = 4 * 1024 * 1024 + 5;
    options.fail503First = 2;
    options.cutFirst = 3;
    auto sandbox = startSandbox(options);
    const std::int32_t handle = createAndStart(videoUrl(*sandbox));
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FINISHED, 30s))
        << "state " << info_.state() << " code " << info_.failureCode();
    EXPECT_EQ(readFile(folder_ / "lesson.mp4"),
              CourseSandbox::videoContent(videoPath(), options.videoSize));
}

// A task goes through the proxy it is given, and only through that: a session started
// with proxy variables in its environment that lead nowhere still fetches direct. A
// proxy that cannot be reached, or refuses the user, fails the task with its own code;
// one the engine cannot use is refused before the task starts.
TEST_F(EngineDownload, TasksTakeTheProxyTheyAreGivenAndNeverTheEnvironments) {
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    TinyProxy guarded({.user = "alice", .password = "s3cretPw"});
    ASSERT_TRUE(guarded.running());
    auto sandbox = startSandbox({.videoSize = 300000});
    const std::string dead = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    dlengine::XL_UnInit();
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY"})
        ::setenv(name, dead.c_str(), 1);
    ASSERT_EQ(dlengine::XL_Init(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY"})
        ::unsetenv(name);
    shortenRetries(1, 0, 5);

    const std::int32_t direct = createAndStart(videoUrl(*sandbox), "direct.mp4");
    ASSERT_TRUE(waitForState(direct, DLENGINE_STATE_FINISHED)) << info_.failureCode();
    EXPECT_TRUE(proxy.requests().empty());

    struct Case {
        std::string proxyUrl;
        DlengineFailure outcome;
    };
    const Case cases[] = {
        {proxy.url(), DLENGINE_FAILURE_NONE},
        {guarded.url(), DLENGINE_FAILURE_NONE},
        {dead, DLENGINE_FAILURE_PROXY_UNREACHABLE},
        {"http://alice:wrongPw@" + guarded.hostPort(), DLENGINE_FAILURE_PROXY_REFUSED},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxyUrl);
        const std::string name = "through-" + std::to_string(++number) + ".mp4";
        TaskWish wish;
        wish.url = videoUrl(*sandbox);
        wish.fileNameUtf8 = name;
        const std::int32_t handle = create(wish);
        ASSERT_EQ(dlengine::setTaskProxy(handle, c.proxyUrl), true);
        ASSERT_EQ(dlengine::XL_StartTask(handle), 1);
        if (c.outcome == DLENGINE_FAILURE_NONE) {
            ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FINISHED)) << info_.failureCode();
            EXPECT_EQ(readFile(folder_ / name), CourseSandbox::videoContent(videoPath(), 300000));
        } else {
            ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
            EXPECT_EQ(info_.failureCode(), c.outcome);
        }
    }
    EXPECT_TRUE(proxy.waitForRequests("GET " + videoUrl(*sandbox), 1));
    EXPECT_TRUE(guarded.waitForRequests("GET " + videoUrl(*sandbox), 1));

    for (const std::string& unusable :
         {std::string("socks5://127.0.0.1:1080"), std::string("http://127.0.0.1"),
          std::string("http://h:1/path"), std::string("http://u:%zz@h:1")}) {
        TaskWish wish;
        wish.url = videoUrl(*sandbox);
        EXPECT_FALSE(dlengine::setTaskProxy(create(wish), unusable)) << unusable;
    }
}

TEST_F(EngineDownload, NotFoundFailsWithItsCode) {
    auto sandbox = startSandbox({});
    const std::int32_t handle =
        createAndStart("http://" + sandbox->host() + "/video/1455026/404_hd.mp4");
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(folder_ / "lesson.mp4"));
}

TEST_F(EngineDownload, AnUnknownHandleGivesZeroAndLeavesTheRecordAlone) {
    info_.defineFields();
    info_.totalSize(12345);
    EXPECT_EQ(dlengine::XL_QueryTaskInfoEx(987654, info_.baseAddress()), 0);
    EXPECT_EQ(dlengine::XL_QueryTaskInfoEx(0, info_.baseAddress()), 0);
    EXPECT_EQ(info_.state(), DLENGINE_STATE_PAUSED);
    EXPECT_EQ(info_.totalSize(), 12345);
    EXPECT_EQ(dlengine::XL_StartTask(987654), 0);
    EXPECT_EQ(dlengine::XL_StopTask(987654), 0);
}

TEST_F(EngineDownload, RefusedAddressesNamesAndFoldersFailWithTheirCodesAndWriteNothing) {
    auto sandbox = startSandbox({});
    std::ofstream(root_ / "plain-file") << "x";
    const std::string url = videoUrl(*sandbox);
    struct Case {
        std::string url;
        std::string name;
        std::string folder;
        DlengineFailure code;
    } cases[] = {
        {url, "../escaped.mp4", "", DLENGINE_FAILURE_BAD_FILE_NAME},
        {url, "..", "", DLENGINE_FAILURE_BAD_FILE_NAME},
        {url, ".", "", DLENGINE_FAILURE_BAD_FILE_NAME},
        {url, "sub/escaped.mp4", "", DLENGINE_FAILURE_BAD_FILE_NAME},
        {url, "lesson.mp4", (root_ / "plain-file" / "save").string() + "/",
         DLENGINE_FAILURE_BAD_FOLDER},
        // Addresses that pass the engine's own checks but that aria2 cannot parse.
        {"http://", "lesson.mp4", "", DLENGINE_FAILURE_BAD_ADDRESS},
        {"http://:80/video.mp4", "lesson.mp4", "", DLENGINE_FAILURE_BAD_ADDRESS},
        {"http://" + sandbox->host() + ":99999" + videoPath(), "lesson.mp4", "",
         DLENGINE_FAILURE_BAD_ADDRESS},
    };
    for (const Case& c : cases) {
        const std::int32_t handle = createAndStart(c.url, c.name, c.folder);
        ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED)) << c.url << " " << c.name;
        EXPECT_EQ(info_.failureCode(), c.code) << c.url << " " << c.name;
    }
    EXPECT_FALSE(fs::exists(root_ / "escaped.mp4"));
    EXPECT_FALSE(fs::exists(folder_ / "sub"));
    EXPECT_FALSE(fs::exists(folder_ / "lesson.mp4"));
    EXPECT_EQ(sandbox->videoRequests(), 0);
}

TEST_F(EngineDownload, SendsTheReferrerAndTheCookiesAsHeaders) {
    RecordingHttpServer server;
    ScriptedReply reply;
    reply.headerLines = {"Content-Type: video/mp4"};
    reply.body = "0123456789";
    server.setDefaultReply(reply);
    const std::int32_t handle =
        createAndStart(server.baseUrl() + "/v.mp4", "v.mp4", "", true,
                       "http://course.example/introduction/1.htm", "sid=abc; uid=7");
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FINISHED));
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const std::string& request = requests.front();
    EXPECT_NE(request.find("\r\nReferer: http://course.example/introduction/1.htm\r\n"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\nCookie: sid=abc; uid=7\r\n"), std::string::npos) << request;
    EXPECT_EQ(readFile(folder_ / "v.mp4"), "0123456789");
}

// A file of the task's name without a control file beside it is not the engine's: it is
// never written. The server's length, asked for without the body, decides whether it is
// already the file (state 4, "创建文件" 0) or something else (failure 17).
TEST_F(EngineDownload, AFileInTheWayThatTheEngineDidNotMakeIsNeverWritten) {
    SandboxOptions options;
    options.videoSize = 2 * 1024 * 1024 + 3;
    auto sandbox = startSandbox(options);
    const std::string content = CourseSandbox::videoContent(videoPath(), options.videoSize);
    const std::string otherBytes(content.size(), 'z');
    struct Case {
        const char* what;
        std::string bytes;
        bool useResume;
        DlengineState state;
    } cases[] = {
        {"the whole file", content, true, DLENGINE_STATE_FINISHED},
        {"other bytes of the same length", otherBytes, false, DLENGINE_STATE_FINISHED},
        {"a prefix, with resume", content.substr(0, 1024 * 1024), true, DLENGINE_STATE_FAILED},
        {"a prefix, without resume", content.substr(0, 1024 * 1024), false, DLENGINE_STATE_FAILED},
        {"longer than the server's", content + "tail", true, DLENGINE_STATE_FAILED},
        {"empty", "", true, DLENGINE_STATE_FAILED},
    };
    fs::create_directories(folder_);
    const auto longAgo = fs::file_time_type::clock::now() - 24h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder_ / "lesson.mp4";
        std::ofstream(file, std::ios::binary) << c.bytes;
        fs::last_write_time(file, longAgo);
        // As the file system keeps it (some keep coarser times).
        const auto writtenAt = fs::last_write_time(file);

        TaskWish wish;
        wish.url = videoUrl(*sandbox);
        wish.useResume = c.useResume;
        const std::int32_t handle = create(wish);
        ASSERT_EQ(dlengine::XL_StartTask(handle), 1);
        ASSERT_TRUE(waitFor(handle, hasSettled));
        EXPECT_EQ(info_.state(), c.state);
        if (c.state == DLENGINE_STATE_FINISHED) {
            EXPECT_EQ(info_.createFile(), 0);
            EXPECT_EQ(info_.totalSize(), options.videoSize);
            EXPECT_EQ(info_.progress(), 1.0f);
        } else {
            EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_FOREIGN_FILE);
        }
        EXPECT_EQ(readFile(file), c.bytes);
        EXPECT_EQ(fs::last_write_time(file), writtenAt);
        EXPECT_FALSE(fs::exists(folder_ / "lesson.mp4.aria2"));
        fs::remove(file);
    }
    // Only lengths were asked for: not one body was requested.
    EXPECT_EQ(sandbox->videoRequests(), 0);
}

// A link of the task's name would send the bytes wherever it points, outside the folder
// too; a folder of that name is not a file at all. Neither is ever written through.
TEST_F(EngineDownload, ANameTakenByALinkOrAFolderIsNeverWrittenThrough) {
    auto sandbox = startSandbox({});
    fs::create_directories(folder_);
    const fs::path outside = root_ / "outside.mp4";
    fs::create_symlink(outside, folder_ / "dangling.mp4");
    fs::create_directory(folder_ / "folder.mp4");
    for (const char* name : {"dangling.mp4", "folder.mp4"}) {
        const std::int32_t handle = createAndStart(videoUrl(*sandbox), name);
        ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED)) << name;
        EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_NOT_A_FILE) << name;
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(folder_ / "dangling.mp4"));
    EXPECT_TRUE(fs::is_empty(folder_ / "folder.mp4"));
    EXPECT_EQ(sandbox->videoRequests(), 0);
}

TEST_F(EngineDownload, AFileInTheWayOfAServerThatGivesNoLengthIsLeftAlone) {
    RecordingHttpServer server;
    ScriptedReply reply;
    reply.headerLines = {"Content-Type: video/mp4", "Connection: close"};
    reply.body = "the video";
    reply.addContentLength = false;
    server.setDefaultReply(reply);
    fs::create_directories(folder_);
    std::ofstream(folder_ / "v.mp4", std::ios::binary) << "the video";
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_FOREIGN_FILE);
    EXPECT_EQ(readFile(folder_ / "v.mp4"), "the video");
    for (const std::string& request : server.requests())
        EXPECT_TRUE(request.starts_with("HEAD ")) << request;
}

// A task without a name gets the one aria2 takes from the reply; a file of that name in
// the way is judged by its length as well, once the name is known.
TEST_F(EngineDownload, AFileInTheWayOfAnUnnamedTaskIsJudgedByItsLength) {
    RecordingHttpServer server;
    ScriptedReply reply;
    reply.headerLines = {"Content-Type: video/mp4"};
    reply.body = "the video";
    server.setDefaultReply(reply);
    fs::create_directories(folder_);
    for (const std::string& inTheWay : {std::string("the video"), std::string("other")}) {
        SCOPED_TRACE(inTheWay);
        std::ofstream(folder_ / "v.mp4", std::ios::binary) << inTheWay;
        TaskWish wish;
        wish.url = server.baseUrl() + "/v.mp4";
        wish.fileNameUtf8.clear();
        wish.noSmartNaming = false;
        const std::int32_t handle = create(wish);
        ASSERT_EQ(dlengine::XL_StartTask(handle), 1);
        ASSERT_TRUE(waitFor(handle, hasSettled));
        if (inTheWay == reply.body) {
            EXPECT_EQ(info_.state(), DLENGINE_STATE_FINISHED);
            EXPECT_EQ(info_.createFile(), 0);
        } else {
            EXPECT_EQ(info_.state(), DLENGINE_STATE_FAILED);
            EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_FOREIGN_FILE);
        }
        EXPECT_EQ(readFile(folder_ / "v.mp4"), inTheWay);
    }
}

// A control file whose file is gone says nothing about the bytes: the file is fetched
// whole again, never pieced together from what the control file claims.
TEST_F(EngineDownload, AControlFileWithoutItsFileStartsTheFileAfresh) {
    SandboxOptions options;
    options.videoSize = 4 * 1024 * 1024;
    options.rateLimitPerConnection = 512 * 1024;
    auto sandbox = startSandbox(options);
    const std::int32_t first = createAndStart(videoUrl(*sandbox));
    ASSERT_TRUE(
        waitFor(first, [](const TaskInfoRecord& i) { return i.downloadedBytes() >= 1024 * 1024; }));
    EXPECT_EQ(dlengine::XL_UnInit(), 1);
    ASSERT_TRUE(fs::exists(folder_ / "lesson.mp4.aria2"));
    fs::remove(folder_ / "lesson.mp4");

    ASSERT_EQ(dlengine::XL_Init(), 1);
    const std::int64_t sentBefore = sandbox->videoBytesSent();
    const std::int32_t second = createAndStart(videoUrl(*sandbox));
    ASSERT_TRUE(waitForState(second, DLENGINE_STATE_FINISHED)) << info_.failureCode();
    EXPECT_GE(sandbox->videoBytesSent() - sentBefore, options.videoSize);
    EXPECT_EQ(readFile(folder_ / "lesson.mp4"),
              CourseSandbox::videoContent(videoPath(), options.videoSize));
    EXPECT_FALSE(fs::exists(folder_ / "lesson.mp4.aria2"));
    EXPECT_EQ(info_.createFile(), 1);
}

// The controller's way: the next task is created the moment the last one finishes, from
// the same server, so each new transfer meets the connections the last one left.
TEST_F(EngineDownload, FilesFetchedOneAfterAnotherAreEachComplete) {
    SandboxOptions options;
    options.generatedLessons = 12;
    options.videoSize = 300 * 1024 + 1;
    auto sandbox = startSandbox(options);
    const auto lessons =
        SandboxCatalog(options.generatedLessons).lessonsOf(CourseSandbox::generatedCourseId);
    for (std::size_t lesson = 0; lesson < lessons.size(); ++lesson) {
        const std::string path =
            CourseSandbox::videoPath(CourseSandbox::generatedCourseId, lessons[lesson].id, 4);
        // The scheme as some pages write it: aria2 knows only the lower-case one.
        const std::string scheme = lesson % 2 == 0 ? "HTTP://" : "http://";
        const std::string name = "lesson-" + std::to_string(lesson) + ".mp4";
        const std::int32_t handle = createAndStart(scheme + sandbox->host() + path, name);
        ASSERT_TRUE(waitFor(handle, hasSettled));
        ASSERT_EQ(info_.state(), DLENGINE_STATE_FINISHED)
            << name << " failed with " << info_.failureCode();
        EXPECT_EQ(info_.createFile(), 1) << name;
        EXPECT_EQ(readFile(folder_ / name), CourseSandbox::videoContent(path, options.videoSize))
            << name;
    }
    EXPECT_EQ(sandbox->videoRequests(), options.generatedLessons);
}

// A process killed in the middle of a file (no XL_UnInit, no exit handlers) leaves the
// file with its control file, and the next process continues it.
TEST_F(EngineDownload, AFileOfAKilledProcessIsContinuedByTheNextOne) {
    SandboxOptions options;
    options.videoSize = 8 * 1024 * 1024;
    options.rateLimitPerConnection = 256 * 1024;
    auto sandbox = startSandbox(options);
    fs::create_directories(folder_);
    const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "engine_test_child";
    std::vector<std::string> args = {child.string(), videoUrl(*sandbox), folder_.string() + "/",
                                     "lesson.mp4"};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);

    // Killed once the control file was written again after 2 MiB had been sent: it then
    // records part of the file.
    const fs::path control = folder_ / "lesson.mp4.aria2";
    auto inodeOf = [](const fs::path& path) -> ino_t {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    ino_t savedBefore = 0;
    testsupport::waitUntil([&] {
        savedBefore = inodeOf(control);
        return savedBefore != 0 && sandbox->videoBytesSent() >= 2 * 1024 * 1024;
    });
    testsupport::waitUntil([&] {
        const ino_t now = inodeOf(control);
        return now != savedBefore && now != 0;
    });
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own first";
    ASSERT_TRUE(fs::exists(control));
    ASSERT_TRUE(fs::exists(folder_ / "lesson.mp4"));

    const std::int64_t sentBefore = sandbox->videoBytesSent();
    const std::int32_t handle = createAndStart(videoUrl(*sandbox));
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FINISHED, 30s)) << info_.failureCode();
    EXPECT_LT(sandbox->videoBytesSent() - sentBefore, options.videoSize);
    EXPECT_EQ(readFile(folder_ / "lesson.mp4"),
              CourseSandbox::videoContent(videoPath(), options.videoSize));
    EXPECT_FALSE(fs::exists(control));
    EXPECT_EQ(info_.createFile(), 1);
}

} // namespace

// The program may end without XL_UnInit while a download runs: exit must neither hang
// nor crash, and the unfinished file keeps its control file for a later run.
TEST(EngineExit, ExitingWithoutUnInitMidDownloadIsPromptAndKeepsTheControlFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again from its start: it finds the parent's folder in
    // its environment.
    if (std::getenv("ENGINE_EXIT_TEST_FOLDER") == nullptr) {
        char pattern[] = "/tmp/engine-exit-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        setenv("ENGINE_EXIT_TEST_FOLDER", pattern, 1);
    }
    const fs::path folder = std::getenv("ENGINE_EXIT_TEST_FOLDER");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            SandboxOptions options;
            options.port = 0;
            options.videoSize = 8 * 1024 * 1024;
            options.rateLimitPerConnection = 256 * 1024;
            CourseSandbox sandbox(options);
            sandbox.start();
            dlengine::XL_Init();
            TaskParamRecord param;
            TaskInfoRecord info;
            param.defineFields("http://" + sandbox.host() +
                                   CourseSandbox::videoPath(courseId, lessonId, 4),
                               {}, {}, "lesson.mp4", folder.string() + "/", false, true, true);
            info.defineFields();
            const std::int32_t handle = dlengine::XL_CreateTask(param.baseAddress());
            dlengine::XL_StartTask(handle);
            while (dlengine::XL_QueryTaskInfoEx(handle, info.baseAddress()) == 0 ||
                   info.downloadedBytes() < 512 * 1024)
                std::this_thread::sleep_for(20ms);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(fs::exists(folder / "lesson.mp4.aria2"));
    fs::remove_all(folder);
    unsetenv("ENGINE_EXIT_TEST_FOLDER");
}

TEST_F(EngineDownload, AReplyWithoutALengthIsSavedWhole) {
    RecordingHttpServer server;
    ScriptedReply reply;
    reply.headerLines = {"Content-Type: video/mp4", "Connection: close"};
    reply.body = std::string(300000, 'v');
    reply.addContentLength = false;
    server.setDefaultReply(reply);
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitFor(handle, hasSettled));
    EXPECT_EQ(info_.state(), DLENGINE_STATE_FINISHED) << info_.failureCode();
    EXPECT_EQ(info_.totalSize(), 300000);
    EXPECT_EQ(readFile(folder_ / "v.mp4"), reply.body);
}

// Without a length there is no control file to continue from: a file the engine made
// and could not finish is fetched anew when the task is started again, not taken for a
// file in the way. (The second cut reply brings no byte beyond the first one's, so the
// task fails after it.)
TEST_F(EngineDownload, AnUnfinishedFileOfAReplyWithoutALengthIsFetchedAnewOnTheNextStart) {
    shortenRetries(1, 0, 5);
    RecordingHttpServer server;
    ScriptedReply cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nthe v\r\n";
    server.queueReply(cut);
    server.queueReply(cut);
    ScriptedReply whole;
    whole.body = "the video";
    server.setDefaultReply(whole);
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
    ASSERT_TRUE(fs::exists(folder_ / "v.mp4"));
    ASSERT_FALSE(fs::exists(folder_ / "v.mp4.aria2"));

    EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
    ASSERT_TRUE(waitFor(handle, hasSettled));
    EXPECT_EQ(info_.state(), DLENGINE_STATE_FINISHED) << info_.failureCode();
    EXPECT_EQ(info_.createFile(), 1);
    EXPECT_EQ(readFile(folder_ / "v.mp4"), "the video");
}

TEST_F(EngineDownload, StartingAFailedTaskAgainRetriesIt) {
    RecordingHttpServer server;
    ScriptedReply missing;
    missing.status = 404;
    missing.reason = "Not Found";
    server.queueReply(missing);
    ScriptedReply reply;
    reply.body = "the video";
    server.setDefaultReply(reply);
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_NOT_FOUND);

    EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
    // The old failure is not reported once a retry has been asked for.
    EXPECT_NE(queryState(handle), DLENGINE_STATE_FAILED);
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FINISHED));
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_NONE);
    EXPECT_EQ(readFile(folder_ / "v.mp4"), "the video");
}

// The requests of aria2's tries, without the engine's own questions (which ask for a
// range: the first byte, or what lies beyond a file's end).
std::size_t triesAmong(const std::vector<std::string>& requests) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const std::string& raw) {
            return raw.find("Range: bytes=") == std::string::npos;
        }));
}

std::size_t firstByteQuestionsAmong(const std::vector<std::string>& requests) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [](const std::string& raw) {
            return raw.starts_with("GET ") && raw.find("Range: bytes=0-0\r\n") != std::string::npos;
        }));
}

TEST_F(EngineDownload, A500ReplyIsTriedAgainAfterAPause) {
    RecordingHttpServer server;
    ScriptedReply failing;
    failing.status = 500;
    failing.reason = "Internal Server Error";
    server.queueReply(failing);
    server.queueReply(failing);
    ScriptedReply reply;
    reply.body = "the video";
    server.setDefaultReply(reply);
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitFor(handle, hasSettled));
    EXPECT_EQ(info_.state(), DLENGINE_STATE_FINISHED) << info_.failureCode();
    // aria2's try met the first 500, the engine's question the second.
    EXPECT_EQ(triesAmong(server.requests()), 2u);
    EXPECT_EQ(firstByteQuestionsAmong(server.requests()), 1u);
    EXPECT_EQ(readFile(folder_ / "v.mp4"), "the video");
}

TEST_F(EngineDownload, RepeatedUnexpectedRepliesFailAfterTheLastTry) {
    shortenRetries(3, 0, 5);
    RecordingHttpServer server;
    ScriptedReply failing;
    failing.status = 500;
    failing.reason = "Internal Server Error";
    server.setDefaultReply(failing);
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
    EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_SERVER_ERROR);
    EXPECT_EQ(triesAmong(server.requests()), 3u);
}

// A 503 with Retry-After is left alone for as long as it asks (a 503 without one costs
// half a second), and then the file comes whole.
TEST_F(EngineDownload, A503IsLeftAloneForItsRetryAfter) {
    RecordingHttpServer server;
    ScriptedReply busy;
    busy.status = 503;
    busy.reason = "Service Unavailable";
    busy.headerLines = {"Retry-After: 2"};
    server.queueReply(busy); // aria2's try
    server.queueReply(busy); // the engine's question
    ScriptedReply reply;
    reply.body = "the video";
    server.setDefaultReply(reply);
    const auto started = std::chrono::steady_clock::now();
    const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
    ASSERT_TRUE(waitFor(handle, hasSettled));
    EXPECT_EQ(info_.state(), DLENGINE_STATE_FINISHED) << info_.failureCode();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(triesAmong(server.requests()), 2u);
    EXPECT_EQ(readFile(folder_ / "v.mp4"), "the video");
}

// A 403 or 410 to the engine's own GET of the first byte is a refused address: the task
// fails at once with its code, after one try, instead of spending a round of retries.
TEST_F(EngineDownload, ARefusedAddressFailsAtOnceWithItsCode) {
    for (const int status : {403, 410}) {
        SCOPED_TRACE(status);
        RecordingHttpServer server;
        ScriptedReply refused;
        refused.status = status;
        refused.reason = status == 403 ? "Forbidden" : "Gone";
        server.setDefaultReply(refused);
        const std::int32_t handle = createAndStart(server.baseUrl() + "/v.mp4", "v.mp4");
        ASSERT_TRUE(waitForState(handle, DLENGINE_STATE_FAILED));
        EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_ADDRESS_REFUSED);
        EXPECT_EQ(triesAmong(server.requests()), 1u);
        EXPECT_EQ(firstByteQuestionsAmong(server.requests()), 1u);
    }
}

// XL_Init answers 0, and lets nothing escape, when the engine's thread cannot start.
TEST(EngineStart, InitAnswersZeroWhenTheEngineThreadCannotStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // No thread of the process can get a stack of this size.
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, std::size_t{1} << 50);
            pthread_setattr_default_np(&attributes);
            const std::int32_t started = dlengine::XL_Init();
            std::_Exit(started == 0 ? 0 : 10 + started);
        },
        testing::ExitedWithCode(0), "");
}
