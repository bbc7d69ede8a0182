// A day on the desktop with the window: Enter parses, closing during a pass asks first,
// the download list kept in the state folder (one window at a time, a damaged file
// said), and messages where the window would otherwise be silent.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"

#include "app/Settings.h"
#include "core/DownloadListKeeper.h"
#include "sandbox/CourseSandbox.h"
#include "text/Codepage.h"

#include <QAbstractButton>
#include <QAction>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// webHost() reads sandbox_->host(), so the sandbox starts before GuiTestBase::SetUp builds the
// window.
class EnterParsesTest : public GuiTestBase {
protected:
    void SetUp() override {
        SandboxOptions options;
        options.port = 0;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
        GuiTestBase::SetUp();
    }
    std::string webHost() const override { return sandbox_->host(); }

    std::unique_ptr<CourseSandbox> sandbox_;
};

TEST_F(EnterParsesTest, EnterInTheAddressBoxDoesWhatParseDoes) {
    auto address = control<QLineEdit>(control::addressBox);
    address->setFocus();
    QTest::keyClick(address, Qt::Key_Return);
    // Nothing is typed into the address box. The add-all button becoming enabled marks the end of
    // the parse; waitUntil gives up after 15000 ms.
    ASSERT_TRUE(waitUntil([&] { return control<QWidget>(control::addAllButton)->isEnabled(); }));
    EXPECT_EQ(rowCount(control::resultsList),
              static_cast<int>(CourseSandbox::sampleLessons().size()));
    EXPECT_TRUE(control<QLabel>(control::statusLine)->text().startsWith(ui("解析完成共解析到： ")));
}

class ClosingTest : public GuiTestBase {
protected:
    void startRow() {
        // The row is set to running only in the session, with no transfer behind it. That is
        // enough for the close question, and showSession makes the window show it.
        addDownloads({{"第一课", "1", "addr"}});
        session().updateDownload(session().downloadIds().front(),
                                 [](DownloadRow& row) { row.outcome = DownloadOutcome::running; });
        window().showSession();
    }
    // Closes the window, answering the question with `answer` (0: no question expected).
    void closeAnswering(QMessageBox::StandardButton answer, QString* asked) {
        // The timer is armed before close(), because the question is open while close() runs.
        if (answer != QMessageBox::NoButton) {
            whenModalOpens([asked, answer](QWidget* modal) {
                auto box = qobject_cast<QMessageBox*>(modal);
                ASSERT_NE(box, nullptr);
                *asked = box->text() + QLatin1Char('|') + box->button(QMessageBox::Yes)->text() +
                         QLatin1Char('|') + box->button(QMessageBox::No)->text();
                // The text and both button labels are joined with '|', so one comparison checks
                // the question and its wording. Clicking `answer` closes the box.
                box->button(answer)->click();
            });
        }
        window().close();
    }
};

TEST_F(ClosingTest, ClosingDuringAPassAsksAndNoKeepsTheWindow) {
    startRow();
    QString asked;
    closeAnswering(QMessageBox::No, &asked);
    EXPECT_EQ(asked, ui("下载仍在进行，确定要退出吗？|是|否"));
    EXPECT_TRUE(window().isVisible());

    // The second answer writes `asked` again; Yes lets the close go through.
    closeAnswering(QMessageBox::Yes, &asked);
    EXPECT_FALSE(window().isVisible());
}

TEST_F(ClosingTest, ClosingWithNothingRunningAsksNothing) {
    // This row is never made running, so close() asks nothing.
    addDownloads({{"第一课", "1", "addr"}});
    window().close();
    EXPECT_FALSE(window().isVisible());
}

// A window that keeps its download list in a state folder of the test's own.
class KeptListTest : public GuiTestBase {
protected:
    void SetUp() override {
        // windowSetup() hands folder() to the window that the base SetUp builds, so the temporary
        // folder must exist first.
        ASSERT_TRUE(stateHome_.isValid());
        GuiTestBase::SetUp();
    }
    WindowSetup windowSetup() const override {
        WindowSetup setup = GuiTestBase::windowSetup();
        setup.keptListFolder = folder();
        return setup;
    }
    fs::path folder() const { return fs::path(stateHome_.path().toStdString()) / "coursedl"; }
    QString status() const { return control<QLabel>(control::statusLine)->text(); }

    QTemporaryDir stateHome_;
};

TEST_F(KeptListTest, TheListComesBackAfterARestartWithRunningRowsNotDone) {
    addDownloads({{"第一课", "1", "addr-1"}, {"第二课", "2", "addr-2"}, {"第三课", "3", "addr-3"}});
    const std::vector<RowId> ids = session().downloadIds();
    session().updateDownload(ids[0], [](DownloadRow& row) {
        row.outcome = DownloadOutcome::finished;
        // 1572864 bytes are 1.5 × 1048576, shown as "1.50MB".
        row.totalBytes = 1572864;
    });
    session().updateDownload(ids[1],
                             [](DownloadRow& row) { row.outcome = DownloadOutcome::running; });
    // After the restart, the running row comes back with an empty completion cell, and the
    // untouched row keeps its title and address.
    restartWindow();
    window().showSession();
    ASSERT_EQ(rowCount(control::downloadList), 3);
    EXPECT_EQ(cellUtf8(control::downloadList, 0, 4), "下载完毕");
    EXPECT_EQ(cellUtf8(control::downloadList, 0, 2), "1.50MB");
    EXPECT_EQ(cellUtf8(control::downloadList, 1, 4), "");
    EXPECT_EQ(cellUtf8(control::downloadList, 2, 1), "第三课");
    EXPECT_EQ(cellUtf8(control::downloadList, 2, 3), "addr-3");
    EXPECT_EQ(session().downloadStatus().watching, false); // nothing starts by itself
}

TEST_F(KeptListTest, ASecondWindowKeepsNoListAndSaysSo) {
    addDownloads({{"第一课", "1", "addr-1"}});
    auto session = std::make_shared<CourseSession>();
    // A second controller on the same GlobalState, while the fixture's window still holds the
    // list.
    DownloadController downloads(session, state());
    {
        // The block destroys `second` before `downloads` and before restartWindow reads the list
        // back, and that list still has one row.
        MainWindow second(session, downloads, windowSetup());
        second.showSession();
        EXPECT_EQ(second.findChild<QLabel*>(ui(control::statusLine))->text(),
                  ui("另一个窗口正在使用下载列表：本窗口的下载列表不会保存。"));
        EXPECT_TRUE(session->downloads().empty());
        session->addAllLessonsToDownloads(); // changes nothing on disk
    }
    restartWindow();
    EXPECT_EQ(this->session().downloads().size(), 1u);
}

TEST_F(KeptListTest, ADamagedListGivesAnEmptyListAndIsKeptAside) {
    // The window goes before the file is written, so only the restarted window meets the cut-off
    // JSON.
    destroyWindow();
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(folder() / "downloads.json") << "{\"version\": 1, \"rows\": [ {";
    restartWindow();
    EXPECT_TRUE(session().downloads().empty());
    EXPECT_TRUE(status().startsWith(ui("保存的下载列表已损坏，已移到 "))) << status().toStdString();
    EXPECT_TRUE(fs::exists(folder() / "downloads.json.damaged"));
}

// Messages where the window said nothing before.
class MessagesTest : public GuiTestBase {
protected:
    WindowSetup windowSetup() const override {
        WindowSetup setup = GuiTestBase::windowSetup();
        // The value is a URL, not a host with an optional port, so parsing falls back to
        // webHost().
        setup.ignoredService = WindowCommandLine::IgnoredService{"COURSEDL_SERVICE", "http://x/"};
        setup.settings = settings_;
        return setup;
    }
    // This is a default member initializer, so the settings exist when SetUp calls windowSetup().
    // The download widths add up to 1300, the result widths to 201.
    std::shared_ptr<Settings> settings_ = [] {
        auto settings = std::make_shared<Settings>();
        // Left by a window three times as wide as this one opens.
        settings->setDownloadColumnWidths({30, 700, 70, 500});
        settings->setResultColumnWidths({50, 150, 1});
        return settings;
    }();
};

TEST_F(MessagesTest, ABadNamedServiceIsSaidInTheStatusLine) {
    EXPECT_EQ(control<QLabel>(control::statusLine)->text(),
              ui("已忽略 COURSEDL_SERVICE 指定的课程服务“http://x/”（应为主机名或 IP 地址，"
                 "可加端口），解析时使用 127.0.0.1:9。"));
}

TEST_F(MessagesTest, RestoredColumnsLeaveTheLastColumnInSight) {
    QTreeWidget* downloads = list(control::downloadList);
    QHeaderView* header = downloads->header();
    int before = 0;
    for (int column = 0; column < 4; ++column)
        before += header->sectionSize(column);
    EXPECT_LE(before + 70, downloads->viewport()->width());
    // Shrunk in proportion, the title stays the widest.
    EXPECT_GT(header->sectionSize(1), header->sectionSize(3));
    // Widths that fit are kept as they are.
    EXPECT_EQ(list(control::resultsList)->header()->sectionSize(1), 150);
}

TEST_F(MessagesTest, OpeningTheFolderWithoutAFileManagerShowsItsPath) {
    QTemporaryDir folder;
    control<QLineEdit>(control::saveFolderBox)->setText(folder.path());
    addDownloads({{"第一课", "1", "addr-1"}});
    QString shown;
    whenModalOpens([&shown](QWidget* modal) {
        auto box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        shown = box->text();
        // accept() closes the box so the triggered action can finish.
        box->accept();
    });
    // Offscreen there is no desktop to open a folder with.
    window().findChild<QAction*>(ui(control::openFolderEntry))->trigger();
    EXPECT_EQ(shown, ui("没有可以打开文件夹的程序。文件夹在：\n") + folder.path());
}

} // namespace
