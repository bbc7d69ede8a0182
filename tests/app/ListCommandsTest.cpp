// The list commands driven through real clicks and double-clicks on the window.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

namespace {
// Short aliases for the two list control names, passed to the base's row helpers (clickRow,
// doubleClickRow, rowCount, cellUtf8), which look lists up by name.
const char* const results = control::resultsList;
const char* const downloads = control::downloadList;
} // namespace

// Tests here first fill the base's session, directly or through addLessons/addDownloads, and then
// act only through clicks on the window. So each check covers the command handler and how the
// window redraws the session.
class ListCommandsTest : public GuiTestBase {
protected:
    // Three parsed lessons, as the parsing workers leave them.
    void fillResults() {
        // Each lesson is given as title, id and address, which land in result columns 1, 2 and 3.
        // The tests below read column 1 as the title and column 3 as the address.
        addLessons(
            {{"第一课", "101", "addr-1"}, {"第二课", "102", "addr-2"}, {"第三课", "103", "addr-3"}},
            "1455026");
    }
    // Collects all five download-list cells of one row (number, title, size, address, completion)
    // as UTF-8, so that a whole row can be compared in one expectation.
    std::vector<std::string> downloadRow(int row) const {
        std::vector<std::string> cells;
        // The bound 5 matches the download list's column count, which MainWindowTest checks.
        for (int column = 0; column < 5; ++column)
            cells.push_back(cellUtf8(downloads, row, column));
        return cells;
    }
    QString status() const { return control<QLabel>(control::statusLine)->text(); }
    bool enabled(const char* button) const { return control(button)->isEnabled(); }
};

// One lesson has one file: added twice, it is in the list once, and the status line
// says why nothing was added.
TEST_F(ListCommandsTest, ALessonDoubleClickedTwiceIsInTheDownloadListOnce) {
    fillResults();
    // Moving the current row to 5 first lets the last check prove that adding a row resets it to
    // 0.
    session().setCurrentRow(5);
    // Row 1 is the second lesson. It becomes download row "1", with its title and address copied
    // and its size and completion left empty.
    doubleClickRow(results, 1);
    EXPECT_EQ(status(), ui("成功加入下载列表"));
    // The second double-click finds the same lesson already listed. It adds nothing, and the
    // status line counts the one duplicate.
    doubleClickRow(results, 1);

    ASSERT_EQ(rowCount(downloads), 1);
    EXPECT_EQ(downloadRow(0), (std::vector<std::string>{"1", "第二课", "", "addr-2", ""}));
    EXPECT_EQ(status(), ui("成功加入下载列表（1 个已在列表中）"));
    EXPECT_EQ(session().currentRow(), 0);
    EXPECT_EQ(rowCount(results), 3); // moving copies, the results stay
}

TEST_F(ListCommandsTest, DoubleClickOnEmptySpaceAddsTheSelectedRowOrAnEmptyOne) {
    fillResults();
    // With no row selected, a double-click on empty space still adds a row, an empty one numbered
    // 1. After row 2 is selected, the same gesture adds that lesson as number 2.
    doubleClickEmptySpace(results);
    clickRow(results, 2);
    doubleClickEmptySpace(results);

    ASSERT_EQ(rowCount(downloads), 2);
    EXPECT_EQ(downloadRow(0), (std::vector<std::string>{"1", "", "", "", ""}));
    EXPECT_EQ(downloadRow(1), (std::vector<std::string>{"2", "第三课", "", "addr-3", ""}));
}

TEST_F(ListCommandsTest, AddAllReplacesTheDownloadListAndRenumbersFromOne) {
    // Four old rows that share one address. The add-all below must discard all of them, not merge
    // with them.
    addDownloads({{"old", "1", "old-addr"},
                  {"old", "2", "old-addr"},
                  {"old", "3", "old-addr"},
                  {"old", "4", "old-addr"}});
    const RowId finished = session().downloads().front().id;
    // One old row is marked finished with 9 << 20 = 9437184 bytes. Add-all still drops it, so a
    // finished download is not kept across a replace.
    session().updateDownload(finished, [](DownloadRow& row) {
        row.totalBytes = 9 << 20;
        row.outcome = DownloadOutcome::finished;
    });
    fillResults();
    // Opening and ending a parse run successfully is what enables the add-all button. Without
    // these two calls the click below would do nothing.
    const ParseRunId run = session().beginParse();
    session().endParse(run, true); // as a finished parse leaves the buttons
    session().setCurrentRow(3);
    window().showSession();

    // The three lessons replace the four old rows. They are renumbered 1 to 3 with size and
    // completion blank, and the button disables itself until another parse ends.
    click(control::addAllButton);
    ASSERT_EQ(rowCount(downloads), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cellUtf8(downloads, row, 0), std::to_string(row + 1));
        EXPECT_EQ(cellUtf8(downloads, row, 1), cellUtf8(results, row, 1));
        EXPECT_EQ(cellUtf8(downloads, row, 2), "");
        EXPECT_EQ(cellUtf8(downloads, row, 3), cellUtf8(results, row, 3));
        EXPECT_EQ(cellUtf8(downloads, row, 4), "");
    }
    EXPECT_EQ(status(), ui("成功加入下载列表"));
    EXPECT_FALSE(enabled(control::addAllButton));
    EXPECT_EQ(session().currentRow(), 0);

    // A lesson in the list already is not added again; a double-click on another one
    // continues the numbering and resets the row again.
    session().setCurrentRow(2);
    // Lesson 0 is already download row 1, so the list stays at three and the status line reports
    // the duplicate.
    doubleClickRow(results, 0);
    EXPECT_EQ(rowCount(downloads), 3);
    EXPECT_EQ(status(), ui("成功加入下载列表（1 个已在列表中）"));
    // The extra lesson is appended as results row 3. Its double-click continues the numbering at 4
    // rather than restarting at 1.
    addLessons({{"第四课", "104", "addr-4"}}, "2000000"); // listed after the three
    doubleClickRow(results, 3);
    ASSERT_EQ(rowCount(downloads), 4);
    EXPECT_EQ(downloadRow(3), (std::vector<std::string>{"4", "第四课", "", "addr-4", ""}));
    EXPECT_EQ(session().currentRow(), 0);
}

TEST_F(ListCommandsTest, AddAllWithNoResultsEmptiesTheDownloadListAndDisablesItself) {
    addDownloads({{"old", "1", "old-addr"}});
    addLessons({{"lesson", "1", "addr"}});
    // The run is ended while the results still hold a lesson. The clear below then empties them,
    // leaving add-all enabled with nothing to add.
    session().endParse(session().beginParse(), true); // a parse whose results were emptied
    window().showSession();
    click(control::clearResultsButton);
    EXPECT_TRUE(enabled(control::addAllButton));
    // Add-all on empty results still replaces the list, leaving it empty, and reports success.
    click(control::addAllButton);
    EXPECT_EQ(rowCount(downloads), 0);
    EXPECT_EQ(status(), ui("成功加入下载列表"));
    EXPECT_FALSE(enabled(control::addAllButton));
}

TEST_F(ListCommandsTest, EmptyingTheResultsWorksOncePerRun) {
    fillResults();
    // The status is captured first to show that clearing the results does not touch the status
    // line.
    const QString statusBefore = status();
    click(control::clearResultsButton);
    EXPECT_EQ(rowCount(results), 0);
    EXPECT_FALSE(enabled(control::clearResultsButton));
    EXPECT_EQ(status(), statusBefore);

    // A new parse fills the list again; the button stays dead.
    fillResults();
    click(control::clearResultsButton);
    EXPECT_EQ(rowCount(results), 3);
    EXPECT_FALSE(enabled(control::clearResultsButton));
}

TEST_F(ListCommandsTest, DeleteFailedRemovesExactlyTheRowsMarkedFailed) {
    // Adjacent failed rows catch a loop that skips the row after a deletion; near
    // misses of the marker must stay.
    addLessons({{"a", "1", "解析失败"},
                {"b", "2", "解析失败"},
                {"c", "3", "addr-3"},
                {"d", "4", "解析失败 "},
                {"e", "5", "解析失败"},
                {"f", "6", ""},
                {"g", "7", "解析失败"}});
    // Ending the run is what enables the delete-failed button for the results just added.
    const ParseRunId run = session().beginParse();
    session().endParse(run, true);
    window().showSession();
    ASSERT_TRUE(enabled(control::deleteFailedButton));

    click(control::deleteFailedButton);
    // Only rows whose address is exactly the failure marker go. That leaves "d" (marker plus a
    // trailing space), "f" (empty address) and "c", in their original order.
    ASSERT_EQ(rowCount(results), 3);
    EXPECT_EQ(cellUtf8(results, 0, 1), "c");
    EXPECT_EQ(cellUtf8(results, 1, 1), "d");
    EXPECT_EQ(cellUtf8(results, 2, 1), "f");
    EXPECT_FALSE(enabled(control::deleteFailedButton));
}

TEST_F(ListCommandsTest, EmptyingTheDownloadListKeepsTheCurrentRow) {
    addDownloads({{"a", "1", "x"}, {"b", "2", "y"}});
    session().setCurrentRow(1);
    // Emptying the downloads does not reset the current row to 0, unlike adding. The button also
    // stays enabled on the now empty list.
    click(control::clearDownloadsButton);
    EXPECT_EQ(rowCount(downloads), 0);
    EXPECT_EQ(session().currentRow(), 1);
    EXPECT_TRUE(enabled(control::clearDownloadsButton));
}

// Browse-button tests. Each one answers the modal dialog from a whenModalOpens callback and then
// reads the save folder box.
class SaveFolderTest : public ListCommandsTest {
protected:
    QString saveFolder() const { return control<QLineEdit>(control::saveFolderBox)->text(); }
};

TEST_F(SaveFolderTest, ChosenFolderGoesIntoTheSaveFolderBoxExactly) {
    QTemporaryDir parent;
    ASSERT_TRUE(QDir(parent.path()).mkdir(ui("视频")));
    const QString chosen = parent.path() + ui("/视频");
    bool checked = false;
    // The callback runs while the dialog is open. It checks the dialog's title, mode and modality,
    // then types the folder into the file name field and accepts.
    whenModalOpens([&](QWidget* modal) {
        auto dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        checked = true;
        EXPECT_EQ(dialog->windowTitle(), ui("选择文件存放目录"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(dialog->isModal());
        // The field in which a folder can be typed.
        auto field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        field->setText(chosen);
        static_cast<QDialog*>(dialog)->accept();
    });
    click(control::browseButton);
    // The flag proves the callback ran at all. Otherwise the expectations inside it would silently
    // never be checked.
    EXPECT_TRUE(checked);
    EXPECT_EQ(saveFolder(), chosen);
}

TEST_F(SaveFolderTest, RootFolderIsStoredAsItComes) {
    whenModalOpens([](QWidget* modal) {
        auto dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        // The root folder is typed as "/" and must reach the box unchanged, not trimmed to an
        // empty string.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText("/");
        static_cast<QDialog*>(dialog)->accept();
    });
    click(control::browseButton);
    EXPECT_EQ(saveFolder(), ui("/"));
}

TEST_F(SaveFolderTest, FolderNamedOutsideCodePage936IsRefusedWithAMessage) {
    QTemporaryDir parent;
    // The emoji has no code page 936 encoding, so the choice must be refused even though the
    // folder exists.
    const QString chosen = parent.path() + ui("/视频😀");
    ASSERT_TRUE(QDir().mkdir(chosen));
    const QString before = saveFolder();
    QString message;
    whenModalOpens([&](QWidget* modal) {
        modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(chosen);
        qobject_cast<QDialog*>(modal)->accept();
        // The second handler is registered inside the first one, so that it answers the message
        // box which opens only after the dialog is accepted.
        whenModalOpens([&](QWidget* box) {
            auto messageBox = qobject_cast<QMessageBox*>(box);
            ASSERT_NE(messageBox, nullptr);
            message = messageBox->text();
            messageBox->accept();
        });
    });
    click(control::browseButton);
    EXPECT_FALSE(message.isEmpty());
    // After the refusal the box keeps its earlier text.
    EXPECT_EQ(saveFolder(), before);
}

TEST_F(SaveFolderTest, TheDialogOpensAtTheFolderInTheBoxOrItsNearestExistingParent) {
    QTemporaryDir parent;
    ASSERT_TRUE(QDir(parent.path()).mkdir(ui("课程")));
    struct Case {
        QString inBox;
        QString opensAt;
    };
    // Cases, in order: an existing folder opens as itself; missing subfolders fall back to the
    // nearest existing ancestor; a missing sibling falls back to the parent; and a relative path
    // falls back to the home folder.
    const Case cases[] = {
        {parent.path() + ui("/课程"), parent.path() + ui("/课程")},
        {parent.path() + ui("/课程/第一周/视频"), parent.path() + ui("/课程")},
        {parent.path() + ui("/没有"), parent.path()},
        {ui("相对/路径"), QDir::homePath()},
    };
    for (const Case& c : cases) {
        control<QLineEdit>(control::saveFolderBox)->setText(c.inBox);
        QString openedAt;
        whenModalOpens([&](QWidget* modal) {
            auto dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            openedAt = dialog->directory().absolutePath();
            // Rejecting the dialog must leave the box text as it was set, even when the dialog
            // opened somewhere else.
            dialog->reject();
        });
        click(control::browseButton);
        EXPECT_EQ(openedAt, c.opensAt) << c.inBox.toStdString();
        EXPECT_EQ(saveFolder(), c.inBox);
    }
}

TEST_F(SaveFolderTest, CancellingKeepsTheSaveFolder) {
    const QString before = saveFolder();
    // The dialog is cancelled without any check on its type.
    whenModalOpens([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    click(control::browseButton);
    EXPECT_EQ(saveFolder(), before);
}
