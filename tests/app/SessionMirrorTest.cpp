// The window shows the course session: changes made on other threads reach the
// controls without anyone waiting for the UI thread, the lists follow appends, changes
// and deletions row by row, and the requests for a message or the chime are carried out.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"

#include "app/ProgressDelegate.h"
#include "app/SessionMirror.h"
#include "text/Codepage.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <thread>

namespace {

std::string cp936(const char* utf8) {
    return utf8ToCp936(utf8);
}

class SessionMirrorTest : public GuiTestBase {
protected:
    QString text(const char* name) const {
        QWidget* widget = control(name);
        if (auto label = qobject_cast<QLabel*>(widget))
            return label->text();
        if (auto edit = qobject_cast<QLineEdit*>(widget))
            return edit->text();
        return qobject_cast<QAbstractButton*>(widget)->text();
    }
};

TEST_F(SessionMirrorTest, ChangesMadeOnAWorkerThreadReachTheControls) {
    std::thread worker([session = sharedSession()] {
        const ParseRunId run = session->beginParse();
        session->setParseStatus(run, cp936("解析中，请稍后"));
        session->setCourseId(run, "1455026");
        const auto ids = session->listLessons(run, {{cp936("第一课 Intro"), "101"}, {"B", "102"}});
        session->resolveAddress(run, ids->at(1), "scrambled", ".mp4");
        session->endParse(run, true);
    });
    worker.join(); // the worker never waited for the UI thread
    ASSERT_TRUE(waitUntil([&] {
        return rowCount(control::resultsList) == 2 &&
               cellUtf8(control::resultsList, 1, 3) == "scrambled";
    }));
    EXPECT_EQ(cellUtf8(control::resultsList, 0, 0), "1");
    EXPECT_EQ(cellUtf8(control::resultsList, 0, 1), "第一课 Intro");
    EXPECT_EQ(cellUtf8(control::resultsList, 0, 2), "101");
    EXPECT_EQ(cellUtf8(control::resultsList, 0, 3), "");
    EXPECT_EQ(text(control::courseIdBox), ui("1455026"));
    EXPECT_EQ(text(control::statusLine),
              ui("解析完成共解析到： 2 个文件。双击可以单个加入下载列表"));
    EXPECT_TRUE(control(control::addAllButton)->isEnabled());
    EXPECT_TRUE(control(control::deleteFailedButton)->isEnabled());
}

TEST_F(SessionMirrorTest, ManyWritersAtOnceLeaveTheListsAsTheSessionHasThem) {
    addDownloads({{"a", "1", "x"}, {"b", "2", "y"}, {"c", "3", "z"}});
    const auto rows = session().downloads();
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < rows.size(); ++w) {
        writers.emplace_back([this, id = rows[w].id] {
            for (int i = 1; i <= 200; ++i) {
                session().updateDownload(id, [i](DownloadRow& row) {
                    row.outcome = DownloadOutcome::running;
                    row.totalBytes = 200;
                    row.completedBytes = i;
                });
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    ASSERT_TRUE(waitUntil([&] {
        return cellUtf8(control::downloadList, 0, 4) == "100%" &&
               cellUtf8(control::downloadList, 1, 4) == "100%" &&
               cellUtf8(control::downloadList, 2, 4) == "100%";
    }));
    EXPECT_EQ(cellUtf8(control::downloadList, 2, 2), "0.00MB");
}

// Deleting rows keeps the rest in place, selection included: the selected lesson is the
// one added by a double-click afterwards.
TEST_F(SessionMirrorTest, DeletedRowsLeaveTheOthersAndTheSelectionInPlace) {
    addLessons({{"a", "1", "解析失败"}, {"b", "2", "x"}, {"c", "3", "解析失败"}, {"d", "4", "y"}});
    session().endParse(session().beginParse(), true);
    window().showSession();
    clickRow(control::resultsList, 3);
    click(control::deleteFailedButton);
    ASSERT_EQ(rowCount(control::resultsList), 2);
    EXPECT_EQ(cellUtf8(control::resultsList, 0, 1), "b");
    EXPECT_EQ(cellUtf8(control::resultsList, 1, 1), "d");
    doubleClickEmptySpace(control::resultsList);
    ASSERT_EQ(rowCount(control::downloadList), 1);
    EXPECT_EQ(cellUtf8(control::downloadList, 0, 1), "d");
}

TEST_F(SessionMirrorTest, QualityAndSaveFolderGoBothWays) {
    click(control::qualityButtons[1]);
    EXPECT_EQ(session().quality(), 2);
    session().setQuality(5);
    window().showSession();
    EXPECT_TRUE(control<QRadioButton>(control::qualityButtons[4])->isChecked());

    auto folder = control<QLineEdit>(control::saveFolderBox);
    folder->setText(ui("/tmp/视频"));
    EXPECT_EQ(session().saveFolder(), cp936("/tmp/视频"));
    session().setSaveFolder(cp936("/tmp/课程"));
    window().showSession();
    EXPECT_EQ(folder->text(), ui("/tmp/课程"));
}

// The clock is the controller's; the form's timer shows its period and never runs.
TEST_F(SessionMirrorTest, TheDownloadStatusReachesTheLabelsTheButtonAndTheTimersPeriod) {
    auto timer = window().findChild<QTimer*>(ui(control::downloadTimer));
    DownloadStatus status;
    status.watching = true;
    status.paused = true;
    status.state = DownloadState::downloading;
    status.speed = SpeedFigures{262144, 3, 5};
    status.position = QueuePosition{1, 2};
    session().setDownloadStatus(status);
    window().showSession();
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(text(control::pauseButton), ui("继续"));
    EXPECT_EQ(text(control::downloadStateLabel), ui("下载中"));
    EXPECT_EQ(text(control::speedLine), ui("当前速度：256KB    可用资源数：3/5    第 1/2 个"));
    status.watching = false;
    session().setDownloadStatus(status);
    window().showSession();
    EXPECT_EQ(timer->interval(), 0);
}

TEST_F(SessionMirrorTest, ARunningRowShowsItsPercentageDrawnAsAProgressBar) {
    addDownloads({{"a", "1", "x"}});
    session().updateDownload(session().downloads()[0].id, [](DownloadRow& row) {
        row.outcome = DownloadOutcome::running;
        row.totalBytes = 1000;
        row.completedBytes = 370;
    });
    window().showSession();
    EXPECT_EQ(cellUtf8(control::downloadList, 0, 4), "37%");
    EXPECT_NE(
        dynamic_cast<ProgressDelegate*>(list(control::downloadList)->itemDelegateForColumn(4)),
        nullptr);
    const std::pair<const char*, int> cases[] = {{"37%", 37},  {"0%", 0},  {"100%", 100},
                                                 {"101%", -1}, {"%", -1},  {"下载完毕", -1},
                                                 {"x%", -1},   {"-1%", -1}};
    for (auto [cell, percent] : cases)
        EXPECT_EQ(percentageOf(ui(cell)), percent) << cell;
}

TEST_F(SessionMirrorTest, ARefusedDownloadOpensABoxWithAnOkButton) {
    QString shown;
    QString caption;
    int buttons = 0;
    whenModalOpens([&](QWidget* modal) {
        auto box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        shown = box->text();
        caption = box->windowTitle();
        buttons = static_cast<int>(box->buttons().size());
        box->accept();
    });
    std::thread([session = sharedSession()] {
        session->refuseDownload(DownloadRefusal::emptyList, {});
    }).join();
    ASSERT_TRUE(waitUntil([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, ui("无下载任务"));
    EXPECT_EQ(caption, ui("信息："));
    EXPECT_EQ(buttons, 1);
}

TEST_F(SessionMirrorTest, TheChimeIsInTheProgramAndPlaysWithoutBlocking) {
    EXPECT_TRUE(QFile::exists(":/sound/chime.wav"));
    std::thread([session = sharedSession()] { session->requestCompletionSound(); }).join();
    QTest::qWait(0);
}

// A course of short files ends several files while the window is busy: those get one
// chime, not one each played over the others; a file that ends later gets its own.
TEST_F(SessionMirrorTest, FilesEndingWhileTheWindowIsBusyGetOneChime) {
    int chimes = 0;
    SessionMirror counting(
        session(), &window(),
        {[](const std::string&, const std::string&) {}, [&chimes] { ++chimes; }, {}});
    // The UI thread itself is the busy window here: nothing posted to it runs until it
    // handles its events, and by then the mirror has been told of all five files.
    for (int file = 0; file < 5; ++file)
        session().requestCompletionSound();
    session().settle();
    ASSERT_TRUE(waitUntil([&] { return chimes > 0; }));
    // Whatever the mirror posted for those five files is handled by now.
    QCoreApplication::processEvents();
    EXPECT_EQ(chimes, 1);
    std::thread([session = sharedSession()] { session->requestCompletionSound(); }).join();
    ASSERT_TRUE(waitUntil([&] { return chimes == 2; }));
}

// Closing the window while a worker keeps changing the session: the worker is never
// held up and nothing reaches the window after it is gone.
TEST_F(SessionMirrorTest, ClosingTheWindowWhileAWorkerWritesIsSafe) {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread worker([&, session = sharedSession()] {
        while (!stop) {
            session->setStatus(std::to_string(++writes));
        }
    });
    ASSERT_TRUE(waitUntil([&] { return writes > 100; }));
    destroyWindow();
    const int atClose = writes;
    ASSERT_TRUE(waitUntil([&] { return writes > atClose + 100; }));
    stop = true;
    worker.join();
}

} // namespace
