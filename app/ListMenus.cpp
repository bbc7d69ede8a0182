/*
 * Builds the right-click menus of the results and download lists and runs the commands behind
 * their entries. Each entry is also a shortcut of its list, so the same member command runs from
 * the menu or the key, and the window is then refreshed from the session. Before a menu pops up,
 * enableEntries compares the selected rows with a session snapshot and disables entries that would
 * do nothing; when the menu hides, every entry is enabled again. Commands turn selected list rows
 * into row ids through the session mirror, skipping rows it has no id for, and then call the
 * session.
 */
#include "app/ListMenus.h"

#include "app/ControlNames.h"
#include "app/SessionMirror.h"
#include "app/WidgetText.h"
#include "core/AddressCodec.h"
#include "core/CourseSession.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <unordered_map>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

// The selection model reports rows in the order they were selected; sorting gives list order. For
// example, picking rows 5 then 2 yields {2, 5}.
std::vector<int> selectedRows(QTreeWidget* list) {
    std::vector<int> rows;
    for (const QModelIndex& index : list->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The object name, the UTF-8 caption, the shortcut (empty for none) and the member function the
// entry runs.
struct ListMenus::Entry {
    const char* name;
    const char* caption;
    QKeySequence keys;
    void (ListMenus::*command)();
};

// Parented to the window, so the menus' handler object is deleted with it.
ListMenus::ListMenus(Window window) : QObject(window.window), window_(std::move(window)) {
    build(window_.results, control::resultsMenu,
          {{control::addSelectedEntry, "加入下载列表", {}, &ListMenus::addSelectedLessons},
           {control::copyAddressesEntry, "复制视频地址", QKeySequence::Copy,
            &ListMenus::copySelectedAddresses}});
    build(
        window_.downloads, control::downloadsMenu,
        {{control::openFolderEntry, "打开所在文件夹", {}, &ListMenus::openContainingFolder},
         {control::removeEntry, "移除", QKeySequence::Delete, &ListMenus::removeSelectedDownloads},
         {control::downloadAgainEntry, "重新下载", {}, &ListMenus::downloadSelectedAgain}});
}

// Each entry is also a key of its list: it acts while the list has the focus.
void ListMenus::build(QTreeWidget* list, const char* name, const std::vector<Entry>& entries) {
    // The menu is a child of the window, so enableEntries finds its actions by object name from
    // the window.
    auto menu = new QMenu(window_.window);
    menu->setObjectName(ui(name));
    for (const Entry& entry : entries) {
        QAction* action = menu->addAction(ui(entry.caption));
        action->setObjectName(ui(entry.name));
        action->setShortcut(entry.keys);
        // The shortcut acts only while its list or a child of it has the focus. Copy and Delete
        // therefore never fire for the other list.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        list->addAction(action);
        // The member pointer is captured by value. The refresh after it shows the command's effect
        // at once.
        connect(action, &QAction::triggered, this, [this, command = entry.command] {
            (this->*command)();
            window_.showSession();
        });
    }
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The signal gives the click in viewport coordinates, which are mapped to the screen for the
    // popup.
    connect(list, &QWidget::customContextMenuRequested, this, [this, list, menu](QPoint at) {
        enableEntries();
        menu->popup(list->viewport()->mapToGlobal(at));
    });
    // The keys always act; a command with nothing to do does nothing.
    connect(menu, &QMenu::aboutToHide, this, [menu] {
        for (QAction* action : menu->actions())
            action->setEnabled(true);
    });
}

// While its menu shows, an entry is offered only where it would do something for the
// rows selected.
void ListMenus::enableEntries() {
    const SessionSnapshot shot = window_.session->snapshot();
    const std::vector<LessonRow> lessons = selectedLessons(shot.lessons);
    const bool anyAddress =
        std::any_of(lessons.begin(), lessons.end(), [](const LessonRow& lesson) {
            return !videoAddressOfCell(lesson.address).empty();
        });
    // emplace keeps the first row if an id appears twice.
    std::unordered_map<RowId, DownloadOutcome> outcomes;
    for (const DownloadRow& download : shot.downloads)
        outcomes.emplace(download.id, download.outcome);
    bool anyIdle = false;
    bool anyFailed = false;
    // A selected row with no id, or an id missing from the snapshot, counts for nothing. Any row
    // not running can be removed; only failed rows can be downloaded again.
    for (int row : selectedRows(window_.downloads)) {
        const auto id = window_.mirror.downloadShownAt(row);
        const auto found = id ? outcomes.find(*id) : outcomes.end();
        if (found == outcomes.end())
            continue;
        anyIdle = anyIdle || found->second != DownloadOutcome::running;
        anyFailed = anyFailed || found->second == DownloadOutcome::failed;
    }
    auto enable = [this](const char* name, bool enabled) {
        window_.window->findChild<QAction*>(ui(name))->setEnabled(enabled);
    };
    enable(control::addSelectedEntry, !lessons.empty());
    enable(control::copyAddressesEntry, anyAddress);
    // This depends only on the save folder existing, not on the selection.
    enable(control::openFolderEntry, QFileInfo(fromCp936(shot.saveFolder)).isDir());
    enable(control::removeEntry, anyIdle);
    enable(control::downloadAgainEntry, anyFailed);
}

void ListMenus::addSelectedLessons() {
    std::vector<RowId> lessons;
    for (int row : selectedRows(window_.results)) {
        if (const auto lesson = window_.mirror.lessonShownAt(row))
            lessons.push_back(*lesson);
    }
    window_.session->addLessonsToDownloads(lessons);
}

// The plain video addresses of the selected lessons that have one, one a line.
void ListMenus::copySelectedAddresses() {
    QStringList addresses;
    // Reads the session's current lessons, not the snapshot taken when the menu opened.
    for (const LessonRow& lesson : selectedLessons(window_.session->lessons())) {
        const std::string address = videoAddressOfCell(lesson.address);
        if (!address.empty())
            addresses << fromCp936(address);
    }
    if (!addresses.isEmpty())
        QApplication::clipboard()->setText(addresses.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

void ListMenus::openContainingFolder() {
    // The folder the row's file went into (the save folder, or its course's folder in
    // it), once it has one; else the save folder.
    QString folder = fromCp936(window_.session->saveFolder());
    const std::vector<int> rows = selectedRows(window_.downloads);
    if (!rows.empty()) {
        // Only the first selected row, in list order, decides the folder.
        if (const auto id = window_.mirror.downloadShownAt(rows.front())) {
            if (const auto row = window_.session->download(*id);
                row && !row->fileFolder.empty() && QFileInfo(fromCp936(row->fileFolder)).isDir())
                folder = fromCp936(row->fileFolder);
        }
    }
    if (!QFileInfo(folder).isDir())
        return;
    // Without a file manager the desktop opens nothing: the user learns where the folder
    // is all the same.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        window_.showMessage(toCp936(ui("没有可以打开文件夹的程序。文件夹在：\n") + folder),
                            toCp936(ui("信息：")));
}

// Of `lessons`, those the selected rows of the results list show, in list order.
std::vector<LessonRow> ListMenus::selectedLessons(const std::vector<LessonRow>& lessons) const {
    // The map points into `lessons`, which must outlive it. On duplicate ids the first lesson
    // wins.
    std::unordered_map<RowId, const LessonRow*> byId;
    for (const LessonRow& lesson : lessons)
        byId.emplace(lesson.id, &lesson);
    std::vector<LessonRow> selected;
    for (int row : selectedRows(window_.results)) {
        const auto id = window_.mirror.lessonShownAt(row);
        const auto found = id ? byId.find(*id) : byId.end();
        if (found != byId.end())
            selected.push_back(*found->second);
    }
    return selected;
}

std::vector<RowId> ListMenus::selectedDownloads() const {
    std::vector<RowId> ids;
    for (int row : selectedRows(window_.downloads)) {
        if (const auto id = window_.mirror.downloadShownAt(row))
            ids.push_back(*id);
    }
    return ids;
}

void ListMenus::removeSelectedDownloads() {
    window_.session->removeDownloads(selectedDownloads());
}

void ListMenus::downloadSelectedAgain() {
    // Zero means none of the selected rows had failed, so nothing is started.
    if (window_.session->retryFailedDownloads(selectedDownloads()) == 0)
        return;
    // A pass under way (running or paused) reaches the rows set back by itself.
    const std::vector<DownloadRow> rows = window_.session->downloads();
    // Only a running row counts as a pass under way here. With none running, "下载" is pressed on
    // the user's behalf.
    const bool passRunning = std::any_of(rows.begin(), rows.end(), [](const DownloadRow& row) {
        return row.outcome == DownloadOutcome::running;
    });
    if (!passRunning)
        window_.startDownloading();
}
