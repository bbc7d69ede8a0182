// The whole road as a user takes it: paste the course address, "解析", wait for the
// summary, "一键加入下载列表", the download page, "下载", and wait for every file. Real
// window, real parsing workers, real engine, the course sandbox.
#include "app/ControlNames.h"
#include "sandbox/CourseSandbox.h"
#include "tests/app/GuiTestBase.h"
#include "tests/support/FileChecks.h"
#include "text/Codepage.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;

// Drives the whole download road through the real window against a local course sandbox. The
// fixture starts the sandbox first so that webHost can hand the window the sandbox's address. The
// test then parses the sample course, adds every lesson, and downloads them into a temporary
// folder. Finally it checks each row's completion text, each file's bytes, the folder's listing
// and the closing summary.
class RoadTest : public GuiTestBase {
protected:
    void SetUp() override {
        SandboxOptions options;
        options.port = 0;
        options.videoSize = videoSize;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        // Port 0 lets the sandbox take a free port, and starting it before GuiTestBase::SetUp
        // means host() already names that port when the base setup asks for webHost.
        ASSERT_TRUE(sandbox_->start());
        GuiTestBase::SetUp();
        ASSERT_TRUE(folder_.isValid());
    }
    std::string webHost() const override { return sandbox_->host(); }
    std::string engineLibrary() const override {
        return (QCoreApplication::applicationDirPath() + "/libdlengine.so").toStdString();
    }

    // Each served video has this size, and the same figure is passed to videoContent when the
    // saved files are checked.
    static constexpr std::int64_t videoSize = 96 * 1024;
    std::unique_ptr<CourseSandbox> sandbox_;
    QTemporaryDir folder_;
};

TEST_F(RoadTest, ACourseAddressBecomesItsVideoFiles) {
    const auto& lessons = CourseSandbox::sampleLessons();
    auto address = control<QLineEdit>(control::addressBox);
    address->setText(ui("http://") + QString::fromStdString(sandbox_->host()) +
                     ui("/course/introduction/1455026.htm"));
    click(control::parseButton);
    // An enabled add-all button is taken as the sign that parsing has finished; the wait gives up
    // after 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control<QWidget>(control::addAllButton)->isEnabled(); }, 20000));
    EXPECT_EQ(rowCount(control::resultsList), static_cast<int>(lessons.size()));

    click(control::addAllButton);
    ASSERT_EQ(rowCount(control::downloadList), static_cast<int>(lessons.size()));
    auto saveBox = control<QLineEdit>(control::saveFolderBox);
    showPageOf(saveBox);
    saveBox->setText(folder_.path());
    click(control::downloadButton);

    // Only rows of lessons with a video must read 下载完毕, since rows without one never do and would
    // make the wait run out.
    const auto everyVideoDone = [&] {
        for (std::size_t row = 0; row < lessons.size(); ++row) {
            const bool done =
                cellUtf8(control::downloadList, static_cast<int>(row), 4) == "下载完毕";
            if (lessons[row].hasVideo && !done) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(everyVideoDone, 60000));

    std::set<std::string> expectedNames;
    for (std::size_t row = 0; row < lessons.size(); ++row) {
        SCOPED_TRACE(lessons[row].nameUtf8);
        const std::string completion = cellUtf8(control::downloadList, static_cast<int>(row), 4);
        if (!lessons[row].hasVideo) {
            // A lesson without a video is marked failed by the parse; the download
            // skips it and says why.
            EXPECT_EQ(completion, "下载失败：没有视频地址");
            continue;
        }
        EXPECT_EQ(completion, "下载完毕");
        const std::string name = lessons[row].nameUtf8 + ".mp4";
        expectedNames.insert(name);
        const std::string path =
            CourseSandbox::videoPath(CourseSandbox::sampleCourseId, lessons[row].id, 4);
        EXPECT_TRUE(holds(fs::path(folder_.path().toStdString()) / name,
                          CourseSandbox::videoContent(path, videoSize)));
    }
    // The folder must hold exactly the video lessons' files and nothing else.
    EXPECT_EQ(namesIn(folder_.path().toStdString()), expectedNames);
    EXPECT_EQ(control<QLabel>(control::speedLine)->text(),
              ui("下载结束：完成 4 个，已存在 0 个，失败 1 个"));
    // Once the pass has ended, the download timer must no longer be running.
    EXPECT_FALSE(window().findChild<QTimer*>(ui(control::downloadTimer))->isActive());
}

} // namespace
