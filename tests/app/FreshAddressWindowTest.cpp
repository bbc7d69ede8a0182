// The window on a course whose video addresses expire before their turn: a row whose
// address the server refuses reads "正在获取新地址" while the service is asked again, its
// address column takes the fresh address, the kept list keeps it, and every file ends
// exact. Real window, parsing workers, engine and course sandbox.

#include "app/ControlNames.h"
#include "core/AddressCodec.h"
#include "core/DownloadListKeeper.h"
#include "sandbox/CourseSandbox.h"
#include "tests/app/GuiTestBase.h"
#include "tests/support/FileChecks.h"
#include "text/Codepage.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr int lessons = 5;

std::string fileOf(int number) {
    return "第" + std::to_string(number) + "讲 Video lesson " + std::to_string(number) +
           " 演示.mp4";
}

std::string videoPath(int number) {
    return CourseSandbox::videoPath(CourseSandbox::generatedCourseId,
                                    std::to_string(3000000 + number), 4);
}

class FreshAddressWindowTest : public GuiTestBase {
protected:
    void SetUp() override {
        SandboxOptions options;
        options.port = 0;
        options.generatedLessons = lessons;
        options.signedAddresses = true;
        // A second a file; the addresses last two, and the download starts after the
        // parse: the later rows meet refusals.
        options.videoSize = 500 * 1000;
        options.rateLimitPerConnection = 500 * 1000;
        options.addressLifetimeSeconds = 2;
        // Every service call takes a while, so that a row is seen waiting for its address.
        options.latencyMs = 300;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
        ASSERT_TRUE(saveFolder_.isValid());
        ASSERT_TRUE(stateHome_.isValid());
        GuiTestBase::SetUp();
    }
    std::string webHost() const override { return sandbox_->host(); }
    std::string engineLibrary() const override {
        return (QCoreApplication::applicationDirPath() + "/libdlengine.so").toStdString();
    }
    WindowSetup windowSetup() const override {
        WindowSetup setup = GuiTestBase::windowSetup();
        setup.keptListFolder = keptFolder();
        return setup;
    }
    fs::path keptFolder() const { return fs::path(stateHome_.path().toStdString()) / "coursedl"; }

    // The download rows as the kept list holds them.
    std::vector<DownloadRow> keptRows() const {
        const auto kept = parseKeptDownloads(fileBytes(keptFolder() / "downloads.json"));
        return kept ? kept->rows : std::vector<DownloadRow>{};
    }

    std::unique_ptr<CourseSandbox> sandbox_;
    QTemporaryDir saveFolder_;
    QTemporaryDir stateHome_;
};

TEST_F(FreshAddressWindowTest, RowsWhoseAddressExpiredGetAFreshOneAndEndExact) {
    control<QLineEdit>(control::addressBox)
        ->setText(ui("http://") + QString::fromStdString(sandbox_->host()) +
                  ui("/course/introduction/2000000.htm"));
    click(control::parseButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control<QWidget>(control::addAllButton)->isEnabled(); }, 20000));
    click(control::addAllButton);
    ASSERT_EQ(rowCount(control::downloadList), lessons);
    auto saveBox = control<QLineEdit>(control::saveFolderBox);
    showPageOf(saveBox);
    saveBox->setText(saveFolder_.path());
    click(control::downloadButton);

    const auto anyRowReads = [&](const std::string& text) {
        for (int row = 0; row < lessons; ++row) {
            if (cellUtf8(control::downloadList, row, downloadColumn::completion) == text)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return anyRowReads("正在获取新地址"); }, 20000));
    const auto everyRowDone = [&] {
        for (int row = 0; row < lessons; ++row) {
            if (cellUtf8(control::downloadList, row, downloadColumn::completion) != "下载完毕")
                return false;
        }
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor(everyRowDone, 60000));

    // The rows that were refused show the fresh address; the results keep the parse's.
    int refreshed = 0;
    for (int row = 0; row < lessons; ++row) {
        SCOPED_TRACE(row);
        const int number = row + 1;
        EXPECT_TRUE(holds(fs::path(saveFolder_.path().toStdString()) / fileOf(number),
                          CourseSandbox::videoContent(videoPath(number), 500 * 1000)));
        const std::string shown = cellUtf8(control::downloadList, row, downloadColumn::address);
        const std::string address = videoAddressOfCell(utf8ToCp936(shown));
        EXPECT_EQ(address.rfind("http://" + sandbox_->host() + videoPath(number) + "?", 0), 0u)
            << address;
        refreshed += shown != cellUtf8(control::resultsList, row, resultColumn::address);
    }
    EXPECT_GE(refreshed, 2);
    EXPECT_LE(sandbox_->refusedVideoRequests(), 4 * refreshed);

    // The kept list holds what the window shows.
    const auto keptAsShown = [&] {
        const std::vector<DownloadRow> kept = keptRows();
        if (kept.size() != static_cast<std::size_t>(lessons))
            return false;
        for (int row = 0; row < lessons; ++row) {
            if (cp936ToUtf8(kept[static_cast<std::size_t>(row)].address) !=
                cellUtf8(control::downloadList, row, downloadColumn::address))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(keptAsShown, 10000));
}

} // namespace
