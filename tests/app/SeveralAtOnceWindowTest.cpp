// The window with the real engine library and three rows at once ("同时下载的文件数" 3 on
// the settings page): a parsed course of six lessons from the course sandbox, each file
// slow enough to be seen running beside two others.

#include "tests/app/GuiTestBase.h"

#include "sandbox/CourseSandbox.h"
#include "sandbox/SandboxCatalog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr int lessons = 6;
constexpr std::int64_t videoSize = 768 * 1024;

class SeveralRowsWindowTest : public GuiTestBase {
protected:
    void SetUp() override {
        SandboxOptions options;
        options.port = 0;
        options.generatedLessons = lessons;
        options.videoSize = videoSize;
        // About 3 s a file: every row is seen running.
        options.rateLimitPerConnection = 256 * 1024;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
        ASSERT_TRUE(folder_.isValid());
        GuiTestBase::SetUp();
    }
    std::string webHost() const override { return sandbox_->host(); }
    std::string engineLibrary() const override {
        return (QCoreApplication::applicationDirPath() + QStringLiteral("/libdlengine.so"))
            .toStdString();
    }

    // The rows whose completion column reads a percentage.
    int runningRows() const {
        int running = 0;
        for (int row = 0; row < rowCount(control::downloadList); ++row)
            running +=
                cellUtf8(control::downloadList, row, downloadColumn::completion).ends_with("%");
        return running;
    }

    std::string fileBytes(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::unique_ptr<CourseSandbox> sandbox_;
    QTemporaryDir folder_;
};

TEST_F(SeveralRowsWindowTest, ThreeRowsRunAtOnceEachWithItsOwnProgressAndEveryFileIsExact) {
    control<QLineEdit>(control::addressBox)
        ->setText(ui("http://") + QString::fromStdString(sandbox_->host()) +
                  ui("/course/introduction/") +
                  QString::fromLatin1(CourseSandbox::generatedCourseId.data(),
                                      static_cast<int>(CourseSandbox::generatedCourseId.size())) +
                  ui(".htm"));
    click(control::parseButton);
    ASSERT_TRUE(waitUntil([&] { return control<QWidget>(control::addAllButton)->isEnabled(); }));
    click(control::addAllButton);
    ASSERT_EQ(rowCount(control::downloadList), lessons);
    auto jobs = control<QSpinBox>(control::jobsBox);
    showPageOf(jobs);
    jobs->setValue(3);
    control<QLineEdit>(control::saveFolderBox)->setText(folder_.path());
    click(control::downloadButton);

    // Three at once, in list order: rows 1-3 run together, and the speed line names them.
    ASSERT_TRUE(waitUntil([&] { return runningRows() == 3; }));
    for (int row = 0; row < 3; ++row)
        EXPECT_TRUE(cellUtf8(control::downloadList, row, downloadColumn::completion).ends_with("%"))
            << row;
    EXPECT_TRUE(cellUtf8(control::downloadList, 0, downloadColumn::size).size() > 0);
    ASSERT_TRUE(waitUntil([&] {
        return control<QLabel>(control::speedLine)->text().contains(ui("第 1–3/6 个"));
    })) << control<QLabel>(control::speedLine)->text().toStdString();
    EXPECT_LE(runningRows(), 3);

    ASSERT_TRUE(waitUntil(
        [&] { return control<QLabel>(control::speedLine)->text().startsWith(ui("下载结束：")); },
        60000));
    EXPECT_EQ(sandbox_->peakVideoRepliesInProgress(), 3);
    const auto ids = SandboxCatalog(lessons).lessonsOf(CourseSandbox::generatedCourseId);
    int exact = 0;
    for (const auto& entry : fs::directory_iterator(folder_.path().toStdString())) {
        for (const auto& lesson : ids) {
            const std::string path =
                CourseSandbox::videoPath(CourseSandbox::generatedCourseId, lesson.id, 4);
            exact += fileBytes(entry.path()) == CourseSandbox::videoContent(path, videoSize);
        }
    }
    EXPECT_EQ(exact, lessons);
    for (int row = 0; row < lessons; ++row)
        EXPECT_EQ(cellUtf8(control::downloadList, row, downloadColumn::completion), "下载完毕")
            << row;
}

} // namespace
