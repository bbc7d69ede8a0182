#include "app/SessionMirror.h"

#include "app/ControlNames.h"
#include "app/WidgetText.h"
#include "core/DownloadTexts.h"
#include "text/Codepage.h"

#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace {

constexpr int figurePeriodMs = 1000;
constexpr auto framePeriod = std::chrono::milliseconds(16);

template <typename Control> Control* find(QWidget* window, const char* name) {
    return window->findChild<Control*>(QString::fromUtf8(name));
}

// A status line may be longer than its label is wide: the whole text is its tooltip.
void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
        label->setToolTip(text);
    }
}

// A list row whose every cell shows its whole text as its tooltip, however narrow the
// column: a failure reason or a long title can always be read.
class ListRow final : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    QVariant data(int column, int role) const override {
        if (role == Qt::ToolTipRole) {
            const QString text = QTreeWidgetItem::data(column, Qt::DisplayRole).toString();
            return text.isEmpty() ? QVariant() : QVariant(text);
        }
        return QTreeWidgetItem::data(column, role);
    }
};

QStringList cellsOf(const LessonRow& row) {
    return {QString::number(row.number), fromCp936(row.title), fromCp936(row.lessonId),
            fromCp936(row.address)};
}

QStringList cellsOf(const DownloadRow& row) {
    return {QString::number(row.number), fromCp936(row.title), fromCp936(sizeCellText(row)),
            fromCp936(row.address), fromCp936(completionCellText(row))};
}

void setCells(QTreeWidgetItem* item, const QStringList& cells) {
    for (int column = 0; column < cells.size(); ++column) {
        if (item->text(column) != cells[column])
            item->setText(column, cells[column]);
    }
}

} // namespace

// The part of the mirror the session holds: it outlives the window by as long as a
// worker is delivering to it, and once closed it asks nothing of the window.
class SessionMirror::Relay final : public SessionObserver {
public:
    Relay(QWidget* window, SessionMirror* mirror, Requests requests)
        : window_(window), mirror_(mirror), requests_(std::move(requests)) {}

    void close() {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }

    void sessionChanged(const SessionEvent& event) override {
        std::lock_guard lock(mutex_);
        if (!window_)
            return;
        // Posted while the lock is held: close() cannot slip in between, so the window
        // the call is posted to is alive; once it is gone Qt drops what is still posted.
        if (const auto* refused = std::get_if<sessionEvent::DownloadRefused>(&event)) {
            // A folder too long for the engine is told by the state label alone.
            if (refused->reason != DownloadRefusal::folderTooLong)
                post([requests = requests_, text = refusalText(refused->reason, refused->folder)] {
                    requests.showMessage(text, refusalCaption());
                });
        } else if (std::holds_alternative<sessionEvent::CompletionSoundRequested>(event)) {
            // Files that end while the chime for an earlier one waits to be played get
            // that one chime: a course of short files would otherwise wake the window
            // for every file and play dozens of chimes over each other.
            if (!soundPosted_.exchange(true))
                post([this, requests = requests_] {
                    soundPosted_ = false;
                    requests.playCompletionSound();
                });
        } else if (const auto* ended = std::get_if<sessionEvent::DownloadPassEnded>(&event)) {
            if (requests_.passEnded)
                post([requests = requests_,
                      summary = PassSummary{ended->counts, ended->end, ended->proxy}] {
                    requests.passEnded(summary);
                });
            showSoonOnce();
        } else {
            showSoonOnce();
        }
    }

private:
    // One request at a time to catch up, however many changes come.
    void showSoonOnce() {
        if (!showPosted_.exchange(true)) {
            post([this, mirror = mirror_] { mirror->showSoon([this] { showPosted_ = false; }); });
        }
    }

    template <typename Call> void post(Call call) {
        QMetaObject::invokeMethod(window_, std::move(call), Qt::QueuedConnection);
    }

    std::mutex mutex_;
    QWidget* window_;
    SessionMirror* const mirror_;
    const Requests requests_;
    std::atomic<bool> showPosted_{false};
    std::atomic<bool> soundPosted_{false};
};

SessionMirror::SessionMirror(CourseSession& session, QWidget* window, Requests requests)
    : session_(session), window_(window), shown_(requests.shown),
      relay_(std::make_shared<Relay>(window, this, std::move(requests))),
      status_(find<QLabel>(window, control::statusLine)),
      courseId_(find<QLineEdit>(window, control::courseIdBox)),
      saveFolder_(find<QLineEdit>(window, control::saveFolderBox)),
      addAll_(find<QPushButton>(window, control::addAllButton)),
      deleteFailed_(find<QPushButton>(window, control::deleteFailedButton)),
      clearResults_(find<QPushButton>(window, control::clearResultsButton)),
      pause_(find<QPushButton>(window, control::pauseButton)),
      downloadState_(find<QLabel>(window, control::downloadStateLabel)),
      speedLine_(find<QLabel>(window, control::speedLine)),
      timer_(find<QTimer>(window, control::downloadTimer)),
      lessons_(find<QTreeWidget>(window, control::resultsList)),
      downloads_(find<QTreeWidget>(window, control::downloadList)) {
    for (const char* name : control::qualityButtons)
        qualities_.push_back(find<QRadioButton>(window, name));
    session_.addObserver(relay_);
}

SessionMirror::~SessionMirror() {
    relay_->close();
}

// The controls follow at most once a frame: a course of many short files changes the
// session hundreds of times a second, and showing each change would take the processor
// from the downloads for nothing anyone could see.
void SessionMirror::showSoon(const std::function<void()>& shown) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        lastShown_ + framePeriod - std::chrono::steady_clock::now());
    if (wait.count() <= 0) {
        shown();
        showNow();
        return;
    }
    QTimer::singleShot(wait, window_, [this, shown] {
        shown();
        showNow();
    });
}

void SessionMirror::showNow() {
    lastShown_ = std::chrono::steady_clock::now();
    const SessionSnapshot shot = session_.snapshot();
    if (shot.changeCount == shownChange_)
        return;
    shownChange_ = shot.changeCount;

    setTextIfChanged(status_, fromCp936(shot.status));
    const QString courseId = fromCp936(shot.courseId);
    if (courseId_->text() != courseId)
        courseId_->setText(courseId);
    showQuality(shot.quality);
    addAll_->setEnabled(shot.resultButtons.addAll);
    deleteFailed_->setEnabled(shot.resultButtons.deleteFailed);
    clearResults_->setEnabled(shot.resultButtons.clearResults);
    showRows(lessons_, shownLessons_, shot.lessons);

    showRows(downloads_, shownDownloads_, shot.downloads);
    showSaveFolder(shot.saveFolder);
    const DownloadStatus& status = shot.downloadStatus;
    setTextIfChanged(downloadState_, fromCp936(stateText(status.state)));
    setTextIfChanged(speedLine_, fromCp936(speedLineText(status)));
    const QString caption = QString::fromUtf8(status.paused ? "继续" : "暂停");
    if (pause_->text() != caption)
        pause_->setText(caption);
    // The clock is the download controller's; the form's timer shows its period.
    timer_->setInterval(status.watching ? figurePeriodMs : 0);
    if (shown_)
        shown_(shot);
}

// Rows are only ever appended at the end, deleted or all replaced, so the rows still
// shown are, in order, the first rows of the session's list.
template <typename Row>
void SessionMirror::showRows(QTreeWidget* list, std::vector<ShownRow>& shown,
                             const std::vector<Row>& rows) {
    std::unordered_set<RowId> present;
    present.reserve(rows.size());
    for (const Row& row : rows)
        present.insert(row.id);
    if (present.empty() && !shown.empty()) {
        list->clear();
        shown.clear();
    }
    for (std::size_t i = shown.size(); i-- > 0;) {
        if (!present.contains(shown[i].id)) {
            delete list->takeTopLevelItem(static_cast<int>(i));
            shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    bool inStep = shown.size() <= rows.size();
    for (std::size_t i = 0; inStep && i < shown.size(); ++i)
        inStep = shown[i].id == rows[i].id;
    if (!inStep) {
        list->clear();
        shown.clear();
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].version != rows[i].version) {
            setCells(list->topLevelItem(static_cast<int>(i)), cellsOf(rows[i]));
            shown[i].version = rows[i].version;
        }
    }
    QList<QTreeWidgetItem*> added;
    for (std::size_t i = shown.size(); i < rows.size(); ++i) {
        added.append(new ListRow(cellsOf(rows[i])));
        shown.push_back({rows[i].id, rows[i].version});
    }
    if (!added.isEmpty())
        list->addTopLevelItems(added);
}

void SessionMirror::showSaveFolder(const std::string& folder) {
    // The box sends every edit to the session; it is only written when the session's
    // folder came from elsewhere, so typing is never disturbed. A folder already shown
    // is not looked at again: the box is read only when the session's folder changed.
    if (folder == shownSaveFolder_)
        return;
    shownSaveFolder_ = folder;
    if (toCp936(saveFolder_->text()) != folder)
        saveFolder_->setText(fromCp936(folder));
}

void SessionMirror::showQuality(int quality) {
    if (checkedQuality(qualities_) == quality)
        return;
    qualities_[static_cast<std::size_t>(quality - 1)]->setChecked(true);
}

std::optional<RowId> SessionMirror::lessonShownAt(int index) const {
    if (index < 0 || index >= static_cast<int>(shownLessons_.size()))
        return std::nullopt;
    return shownLessons_[static_cast<std::size_t>(index)].id;
}

std::optional<RowId> SessionMirror::downloadShownAt(int index) const {
    if (index < 0 || index >= static_cast<int>(shownDownloads_.size()))
        return std::nullopt;
    return shownDownloads_[static_cast<std::size_t>(index)].id;
}

int checkedQuality(const std::vector<QRadioButton*>& buttons) {
    for (std::size_t i = 0; i < 5 && i < buttons.size(); ++i) {
        if (buttons[i]->isChecked())
            return static_cast<int>(i) + 1;
    }
    return 6;
}
