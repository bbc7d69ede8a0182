#pragma once
// Keeps the main window's controls in step with the course session. The session tells
// of its changes on the core's event thread; the mirror only asks the UI thread to catch
// up (one request at a time, however many changes come) and never waits for it.
// Catching up reads the session's present state and changes only the cells, labels and
// buttons that differ, so a course of many lessons costs little more than one repaint.

#include "core/CourseSession.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QTreeWidget;
class QWidget;

class SessionMirror final {
public:
    struct Requests {
        std::function<void(const std::string& text, const std::string& caption)> showMessage;
        std::function<void()> playCompletionSound;
        // A pass over the download list has ended.
        std::function<void(const PassSummary& summary)> passEnded;
        // The controls have caught up with the session as `shot` shows it (may be empty).
        std::function<void(const SessionSnapshot& shot)> shown = {};
    };

    // `window` holds the controls under their form names; it outlives the mirror.
    SessionMirror(CourseSession& session, QWidget* window, Requests requests);
    ~SessionMirror();
    SessionMirror(const SessionMirror&) = delete;
    SessionMirror& operator=(const SessionMirror&) = delete;

    // UI thread: every control shows the session as it is now.
    void showNow();
    // UI thread: showNow() at once, or at the next frame if the last was less than one
    // frame ago; `shown` runs just before it.
    void showSoon(const std::function<void()>& shown);
    // The session row shown in row `index` of the results list, if any.
    std::optional<RowId> lessonShownAt(int index) const;
    // The session row shown in row `index` of the download list, if any.
    std::optional<RowId> downloadShownAt(int index) const;

private:
    class Relay;
    struct ShownRow {
        RowId id;
        std::uint64_t version;
    };
    template <typename Row>
    void showRows(QTreeWidget* list, std::vector<ShownRow>& shown, const std::vector<Row>& rows);
    void showSaveFolder(const std::string& folder);
    void showQuality(int quality);

    CourseSession& session_;
    QWidget* const window_;
    const std::function<void(const SessionSnapshot&)> shown_; // before relay_, which takes the rest
    std::shared_ptr<Relay> relay_;
    std::chrono::steady_clock::time_point lastShown_{};
    std::uint64_t shownChange_ = UINT64_MAX;
    std::vector<ShownRow> shownLessons_;
    std::vector<ShownRow> shownDownloads_;

    QLabel* status_;
    QLineEdit* courseId_;
    QLineEdit* saveFolder_;
    std::string shownSaveFolder_; // the session's folder when the box was last compared
    QPushButton* addAll_;
    QPushButton* deleteFailed_;
    QPushButton* clearResults_;
    QPushButton* pause_;
    QLabel* downloadState_;
    QLabel* speedLine_;
    QTimer* timer_;
    QTreeWidget* lessons_;
    QTreeWidget* downloads_;
    std::vector<QRadioButton*> qualities_;
};

// The quality the radio buttons stand for: the first of "1".."5" that is checked, else 6.
int checkedQuality(const std::vector<QRadioButton*>& buttons);
