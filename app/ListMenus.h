#pragma once
// The right-click menus of the window's two lists ("加入下载列表" and "复制视频地址" on
// the results list; "打开所在文件夹", "移除" and "重新下载" on the download list) and the
// commands behind their entries. Each entry is also a key of its list. The commands act
// on the rows selected, as the session mirror shows them, and change the session.

#include "core/SessionTypes.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CourseSession;
class QTreeWidget;
class QWidget;
class SessionMirror;

// The rows of `list` that are selected, in list order.
std::vector<int> selectedRows(QTreeWidget* list);

class ListMenus final : public QObject {
public:
    // What the menus act on and what they ask of the window.
    struct Window {
        QWidget* window;
        QTreeWidget* results;
        QTreeWidget* downloads;
        std::shared_ptr<CourseSession> session;
        const SessionMirror& mirror;
        // Brings the controls up to the session at once, after each command.
        std::function<void()> showSession;
        // A message box with this text and caption (code page 936).
        std::function<void(const std::string& text, const std::string& caption)> showMessage;
        // What "下载" does.
        std::function<void()> startDownloading;
    };

    // Builds both menus as children of the window.
    explicit ListMenus(Window window);

private:
    struct Entry;
    void build(QTreeWidget* list, const char* name, const std::vector<Entry>& entries);
    void enableEntries();
    void addSelectedLessons();
    void copySelectedAddresses();
    void openContainingFolder();
    void removeSelectedDownloads();
    void downloadSelectedAgain();
    std::vector<RowId> selectedDownloads() const;
    std::vector<LessonRow> selectedLessons(const std::vector<LessonRow>& lessons) const;

    const Window window_;
};
