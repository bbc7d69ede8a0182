// The right-click menus of the two lists, through real clicks on the window: rows
// selected with Ctrl, the menu opened with the right button, its entry clicked.

#include "app/ControlNames.h"
#include "contract/dlengine.h"
#include "tests/app/GuiTestBase.h"

#include "app/WidgetText.h"
#include "core/AddressCodec.h"
#include "text/Codepage.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

namespace {

// Short names for the object names of the two lists.
const char* const results = control::resultsList;
const char* const downloads = control::downloadList;

// Rows keep their video addresses scrambled with addressTagKey, so tests scramble plain addresses
// and expect the copy entry to give back the plain text.
std::string scrambled(const char* address) {
    return scrambleAddress(address, addressTagKey);
}

} // namespace

// Stands in for the desktop's file manager: records the folders it is asked to open.
class FolderOpener final : public QObject {
    Q_OBJECT
public:
    // Each URL handed to open, in order; setUrlHandler finds the slot by its name "open".
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class ContextMenuTest : public GuiTestBase {
protected:
    // The centre of the row's column 1, the title column, which is inside the row whatever the
    // column widths.
    QPoint cellCentre(const char* listName, int row) const {
        QTreeWidget* target = list(listName);
        return target->visualRect(target->model()->index(row, 1)).center();
    }
    // Clicks the rows, the first alone, the others with Ctrl held.
    void selectRows(const char* listName, const std::vector<int>& rows) {
        QTreeWidget* target = list(listName);
        // Brings the list's page forward first, so that the clicks reach a visible viewport.
        showPageOf(target);
        for (std::size_t i = 0; i < rows.size(); ++i)
            QTest::mouseClick(target->viewport(), Qt::LeftButton,
                              i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                              cellCentre(listName, rows[i]));
    }
    // Right-clicks the row and returns the menu that opens.
    QMenu* openMenu(const char* listName, int row) {
        QTreeWidget* target = list(listName);
        const QPoint at = cellCentre(listName, row);
        // The press selects an unselected row as a left click would; the menu comes on
        // the context menu event.
        QTest::mousePress(target->viewport(), Qt::RightButton, {}, at);
        // The context menu event is sent directly between the press and the release, so the menu
        // opens at that point.
        QContextMenuEvent request(QContextMenuEvent::Mouse, at,
                                  target->viewport()->mapToGlobal(at));
        QApplication::sendEvent(target->viewport(), &request);
        QTest::mouseRelease(target->viewport(), Qt::RightButton, {}, at);
        QMenu* menu = nullptr;
        // Returns null when no popup menu became active within waitUntil's wait.
        waitUntil([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu != nullptr;
        });
        return menu;
    }
    QAction* entry(QMenu* menu, const char* name) const {
        // Entries are found by object name through ui(name); a null menu gives a null entry.
        return menu ? menu->findChild<QAction*>(ui(name)) : nullptr;
    }
    // Clicks the entry; false when it is not offered.
    bool choose(QMenu* menu, const char* name) {
        QAction* action = entry(menu, name);
        // A missing or disabled entry counts as not offered; the menu is closed so that the next
        // openMenu waits for a new popup.
        if (!action || !action->isEnabled()) {
            if (menu)
                menu->close();
            return false;
        }
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        // Waits for the popup to close and then redraws the lists from the session, so the checks
        // that follow see the change.
        waitUntil([] { return QApplication::activePopupWidget() == nullptr; });
        window().showSession();
        return true;
    }
    // A failed row also gets the engine problem and the not-found code, which its status column
    // shows as 下载失败：服务器上没有这个文件.
    void setOutcome(int row, DownloadOutcome outcome) {
        session().updateDownload(session().downloads()[static_cast<std::size_t>(row)].id,
                                 [outcome](DownloadRow& changed) {
                                     changed.outcome = outcome;
                                     if (outcome == DownloadOutcome::failed) {
                                         changed.problem = DownloadProblem::engine;
                                         changed.failureCode = DLENGINE_FAILURE_NOT_FOUND;
                                     }
                                 });
        window().showSession();
    }
    std::vector<std::string> titles(const char* listName) const {
        std::vector<std::string> shown;
        for (int row = 0; row < rowCount(listName); ++row)
            shown.push_back(cellUtf8(listName, row, 0) + " " + cellUtf8(listName, row, 1));
        return shown;
    }
};

TEST_F(ContextMenuTest, AddsTheSelectedLessonsToTheDownloadListInListOrder) {
    addLessons({{"一", "1", "a"}, {"二", "2", "b"}, {"三", "3", "c"}, {"四", "4", "d"}}, "77");
    // Rows 3 and 1 are clicked in that order, yet the lessons are expected in list order, 二 before
    // 四; the right-click on row 1, already selected, keeps the selection.
    selectRows(results, {3, 1});
    QMenu* menu = openMenu(results, 1);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), ui(control::resultsMenu));
    ASSERT_TRUE(choose(menu, control::addSelectedEntry));
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"1 二", "2 四"}));
    EXPECT_EQ(cellUtf8(downloads, 1, 3), "d");

    // A right-click on a row outside the selection chooses that row alone.
    ASSERT_TRUE(choose(openMenu(results, 0), control::addSelectedEntry));
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"1 二", "2 四", "3 一"}));

    // A lesson already in the list is not added again; the status line says how many.
    selectRows(results, {0, 2});
    // 一 is already in the list, so of the two selected only 三 is added.
    ASSERT_TRUE(choose(openMenu(results, 2), control::addSelectedEntry));
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"1 二", "2 四", "3 一", "4 三"}));
    EXPECT_EQ(control<QLabel>(control::statusLine)->text(),
              ui("成功加入下载列表（1 个已在列表中）"));
}

TEST_F(ContextMenuTest, CopiesThePlainVideoAddressesOfTheSelectedLessonsOneALine) {
    // 二 carries text instead of a scrambled address, so it counts as a row without an address.
    addLessons({{"一", "1", scrambled("http://v.example/1.mp4")},
                {"二", "2", "解析失败"},
                {"三", "3", scrambled("http://v.example/3.mp4?a=1&b=2")}});
    QApplication::clipboard()->clear();
    selectRows(results, {1});
    EXPECT_FALSE(choose(openMenu(results, 1), control::copyAddressesEntry))
        << "a row without an address";

    // Selected in reverse; the addresses come in list order, each ended by "\n", with 二 left out
    // and the query kept as it was.
    selectRows(results, {2, 1, 0});
    ASSERT_TRUE(choose(openMenu(results, 0), control::copyAddressesEntry));
    EXPECT_EQ(QApplication::clipboard()->text(),
              ui("http://v.example/1.mp4\nhttp://v.example/3.mp4?a=1&b=2\n"));
}

TEST_F(ContextMenuTest, RemovesTheSelectedDownloadsButNotTheRunningOne) {
    addDownloads({{"一", "1", "a"}, {"二", "2", "b"}, {"三", "3", "c"}, {"四", "4", "d"}});
    // A running row cannot be removed, so removing it alone is not offered.
    setOutcome(1, DownloadOutcome::running);
    selectRows(downloads, {1});
    EXPECT_FALSE(choose(openMenu(downloads, 1), control::removeEntry)) << "the running row alone";

    selectRows(downloads, {0, 1, 2});
    // Of rows 0 to 2, 二 is running and stays, while 一 and 三 go; the positions in column 0 are
    // renumbered.
    ASSERT_TRUE(choose(openMenu(downloads, 2), control::removeEntry));
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"1 二", "2 四"}));

    // The Delete key does the same while the list has the focus.
    selectRows(downloads, {1});
    // With row 1 (四) selected, the Delete key removes it and leaves 二.
    QTest::keyClick(list(downloads), Qt::Key_Delete);
    window().showSession();
    EXPECT_EQ(titles(downloads), (std::vector<std::string>{"1 二"}));
}

TEST_F(ContextMenuTest, DownloadsAFailedRowAgain) {
    QTemporaryDir folder;
    control<QLineEdit>(control::saveFolderBox)->setText(folder.path());
    addDownloads({{"一", "1", scrambled("http://127.0.0.1:9/1.mp4")},
                  {"二", "2", scrambled("http://127.0.0.1:9/2.mp4")}});
    setOutcome(0, DownloadOutcome::finished);
    setOutcome(1, DownloadOutcome::failed);
    ASSERT_EQ(cellUtf8(downloads, 1, 4), "下载失败：服务器上没有这个文件");
    selectRows(downloads, {0});
    // A finished row is not offered for downloading again.
    EXPECT_FALSE(choose(openMenu(downloads, 0), control::downloadAgainEntry)) << "a finished row";

    selectRows(downloads, {0, 1});
    ASSERT_TRUE(choose(openMenu(downloads, 1), control::downloadAgainEntry));
    // The pass starts at the row set back; the finished row stays as it is.
    ASSERT_TRUE(waitUntil([&] {
        window().showSession();
        return session().downloads()[1].outcome == DownloadOutcome::running;
    }));
    EXPECT_EQ(session().downloads()[0].outcome, DownloadOutcome::finished);
    EXPECT_EQ(cellUtf8(downloads, 1, 4), "0%");
}

TEST_F(ContextMenuTest, OpensTheFolderTheFilesGoTo) {
    QTemporaryDir folder;
    control<QLineEdit>(control::saveFolderBox)->setText(folder.path());
    addDownloads({{"一", "1", "a"}});
    FolderOpener opener;
    // Routes file URLs opened through QDesktopServices to opener.open instead of the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const bool chosen = choose(openMenu(downloads, 0), control::openFolderEntry);
    // The handler is removed before the assertions, so that a failing one does not leave a handler
    // pointing at a local object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_TRUE(chosen);
    ASSERT_EQ(opener.opened.size(), 1);
    EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(folder.path()));

    // A row whose file went into its course's folder opens that folder.
    const QString courseFolder = folder.path() + ui("/程序设计入门");
    ASSERT_TRUE(QDir().mkdir(courseFolder));
    session().updateDownload(session().downloads()[0].id,
                             [&](DownloadRow& row) { row.fileFolder = toCp936(courseFolder); });
    window().showSession();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    const bool chosenAgain = choose(openMenu(downloads, 0), control::openFolderEntry);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_TRUE(chosenAgain);
    ASSERT_EQ(opener.opened.size(), 2);
    EXPECT_EQ(opener.opened[1], QUrl::fromLocalFile(courseFolder));
    // Clearing the row's folder makes the next step fall back to the save folder box.
    session().updateDownload(session().downloads()[0].id,
                             [](DownloadRow& row) { row.fileFolder.clear(); });

    // A folder that is not there cannot be opened.
    control<QLineEdit>(control::saveFolderBox)->setText(folder.path() + ui("/没有"));
    // With the save folder missing on disk, the entry is not offered.
    EXPECT_FALSE(choose(openMenu(downloads, 0), control::openFolderEntry));
}

#include "ContextMenuTest.moc"
