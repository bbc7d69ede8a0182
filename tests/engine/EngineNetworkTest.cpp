// The engine on a real network's terms: a body that ends with its connection is not
// taken for the whole file, an address the server refuses fails at once with its own
// code, and a busy server costs short pauses. Each against the bundled course service.

#include "contract/dlengine.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

} // namespace
