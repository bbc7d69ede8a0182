// The engine on a real network's terms: a body that ends with its connection is not
// taken for the whole file, an address the server refuses fails at once with its own
// code, and a busy server costs short pauses. Each against the bundled course service.

#include "contract/dlengine.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "tests/support/WaitUntil.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string videoPath(int lesson) {
    return CourseSandbox::videoPath(CourseSandbox::generatedCourseId,
                                    std::to_string(3000000 + lesson), 4);
}

class EngineNetwork : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine-network-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(dlengine::XL_Init(), 1);
        ASSERT_TRUE(dlengine::setRetryPolicy(5, 8, 5));
    }

    void TearDown() override {
        dlengine::XL_UnInit();
        sandbox_.reset();
        fs::remove_all(folder_);
    }

    void startSandbox(SandboxOptions options) {
        options.port = 0;
        options.generatedLessons = 8;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
    }

    std::string url(int lesson, const std::string& query = "") const {
        return "http://" + sandbox_->host() + videoPath(lesson) + query;
    }
    // A fresh address of the lesson's video, from the service's video information call,
    // as the program would ask for it.
    std::string freshAddress(int lesson) const {
        httplib::Client client("127.0.0.1", sandbox_->port());
        const std::string body =
            "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
            "LessonLearnBean&c0-methodName=getVideoLearnInfo&c0-id=0&c0-param0=string:" +
            std::to_string(3000000 + lesson) +
            "&c0-param1=string:" + std::string(CourseSandbox::generatedCourseId) + "&batchId=1";
        const auto reply = client.Post("/dwr/call/plaincall/LessonLearnBean.getVideoLearnInfo.dwr",
                                       body, "application/x-www-form-urlencoded");
        std::smatch match;
        const std::regex mp4Hd("mp4HdUrl=\"(.*?)\"");
        if (!reply || !std::regex_search(reply->body, match, mp4Hd))
            return {};
        return match[1].str();
    }
    // Whether the server refuses `address` by now (its expiry has passed).
    bool refused(const std::string& address) const {
        httplib::Client client("127.0.0.1", sandbox_->port());
        const auto reply = client.Head(address.substr(address.find('/', 7)));
        return reply && reply->status == 403;
    }

    std::string content(int lesson) const {
        return CourseSandbox::videoContent(videoPath(lesson), sandbox_->videoSize());
    }

    std::int32_t start(const std::string& address, const std::string& name) {
        param_.defineFields(address, {}, {}, utf8ToCp936(name), folder_.string() + "/", false, true,
                            true);
        const std::int32_t handle = dlengine::XL_CreateTask(param_.baseAddress());
        EXPECT_GT(handle, 0);
        EXPECT_EQ(dlengine::XL_StartTask(handle), 1);
        return handle;
    }

    // The state the task settles in (finished or failed), or 0 when it does not in time.
    std::int32_t settle(std::int32_t handle, std::chrono::seconds timeout = 60s) {
        info_.defineFields();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (dlengine::XL_QueryTaskInfoEx(handle, info_.baseAddress()) != 0 &&
                (info_.state() == DLENGINE_STATE_FINISHED ||
                 info_.state() == DLENGINE_STATE_FAILED))
                return info_.state();
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    fs::path folder_;
    std::unique_ptr<CourseSandbox> sandbox_;
    TaskParamRecord param_;
    TaskInfoRecord info_;
};

// The first reply of each file ends after 500 kB: with chunked framing aria2 sees the
// cut (and fetches the file again, as it cannot continue a body without a length),
// without any framing only the engine's question after the end does, and the file is
// continued from the cut. Either way every file ends exact.
TEST_F(EngineNetwork, ABodyCutWithoutALengthIsContinuedToTheWholeFile) {
    constexpr std::int64_t size = 2 * 1000 * 1000;
    for (const BodyFraming framing : {BodyFraming::close, BodyFraming::chunked}) {
        SCOPED_TRACE(framing == BodyFraming::close ? "close" : "chunked");
        SandboxOptions options;
        options.videoSize = size;
        options.bodyFraming = framing;
        options.cutFirstReplyOfEachFileAt = 500 * 1000;
        startSandbox(options);
        for (int lesson = 1; lesson <= 5; ++lesson) {
            const std::string name = "lesson" + std::to_string(lesson) + ".mp4";
            ASSERT_EQ(settle(start(url(lesson), name)), DLENGINE_STATE_FINISHED)
                << name << " code " << info_.failureCode();
            EXPECT_TRUE(holds(folder_ / name, content(lesson))) << name;
            EXPECT_EQ(info_.totalSize(), size);
            if (framing == BodyFraming::close) {
                EXPECT_EQ(sandbox_->videoBytesSent(videoPath(lesson)), size) << name;
            }
        }
        sandbox_.reset();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
}

// Short files come whole within one round of the session, before any figure of theirs
// shows whether their reply had a length. A reply of known length is taken as it came:
// one request per file. A short body that ended with its connection is still asked
// beyond its end, and one cut short is continued to the whole file.
TEST_F(EngineNetwork, ShortFilesAreConfirmedOnlyWhenTheirReplyHadNoLength) {
    constexpr std::int64_t size = 16 * 1024;
    constexpr int files = 4;
    struct Case {
        BodyFraming framing;
        std::int64_t cutAt; // 0: whole first replies
        int requestsPerFile;
    };
    for (const Case c : {Case{BodyFraming::length, 0, 1}, Case{BodyFraming::close, 0, 2},
                         Case{BodyFraming::close, 4000, 3}}) {
        SCOPED_TRACE(testing::Message() << "close framing: " << (c.framing == BodyFraming::close)
                                        << ", cut at " << c.cutAt);
        SandboxOptions options;
        options.videoSize = size;
        options.bodyFraming = c.framing;
        options.cutFirstReplyOfEachFileAt = c.cutAt;
        startSandbox(options);
        for (int lesson = 1; lesson <= files; ++lesson) {
            const std::string name = "short" + std::to_string(lesson) + ".mp4";
            ASSERT_EQ(settle(start(url(lesson), name)), DLENGINE_STATE_FINISHED)
                << name << " code " << info_.failureCode();
            EXPECT_TRUE(holds(folder_ / name, content(lesson))) << name;
        }
        EXPECT_EQ(sandbox_->videoRequests(), files * c.requestsPerFile);
        sandbox_.reset();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
}

// An address that expired before its task started, and one that expires while its file
// is under way (its first reply cut after it expired): each task fails at once with the
// refused-address code, after a single refused try and the engine's own question rather
// than a round of retries, and keeps its partial; a task of a fresh address of the same
// video continues it to the exact file.
TEST_F(EngineNetwork, ARefusedAddressFailsAtOnceAndAFreshOneContinuesThePartial) {
    constexpr std::int64_t size = 2 * 1000 * 1000;
    SandboxOptions options;
    options.videoSize = size;
    options.addressLifetimeSeconds = 1;
    options.rateLimitPerConnection = 400 * 1000;
    options.cutFirstReplyOfEachFileAt = 600 * 1000;
    startSandbox(options);
    for (const bool expiredBeforeStart : {true, false}) {
        SCOPED_TRACE(expiredBeforeStart ? "expired before its start" : "expired on the way");
        const int lesson = expiredBeforeStart ? 1 : 2;
        const std::string name = "lesson" + std::to_string(lesson) + ".mp4";
        const std::string address = freshAddress(lesson);
        ASSERT_FALSE(address.empty());
        if (expiredBeforeStart) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return refused(address); }));
        }
        const int refusedBefore = sandbox_->refusedVideoRequests();
        ASSERT_EQ(settle(start(address, name)), DLENGINE_STATE_FAILED);
        EXPECT_EQ(info_.failureCode(), DLENGINE_FAILURE_ADDRESS_REFUSED);
        // aria2's refused request and the engine's question; no retries.
        EXPECT_LE(sandbox_->refusedVideoRequests() - refusedBefore, 3);
        if (!expiredBeforeStart) {
            EXPECT_TRUE(fs::exists(folder_ / (name + ".aria2")));
        }

        const std::int64_t servedBefore = sandbox_->videoBytesSent(videoPath(lesson));
        ASSERT_EQ(settle(start(freshAddress(lesson), name)), DLENGINE_STATE_FINISHED)
            << "code " << info_.failureCode();
        EXPECT_TRUE(holds(folder_ / name, content(lesson)));
        if (!expiredBeforeStart) {
            // Continued: what the first task got is not fetched again.
            EXPECT_LT(sandbox_->videoBytesSent(videoPath(lesson)) - servedBefore, size);
        }
    }
}

} // namespace
