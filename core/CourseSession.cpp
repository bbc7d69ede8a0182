/*
 * Keeps the results list of lessons and the download list, with their status texts and buttons,
 * behind one mutex, and tells observers about every change. Each mutating call builds a Change
 * guard. While it holds the lock, the call updates state_ and records events into pending_; when
 * the guard ends, at most one delivery is posted to the event loop, and it hands the batch to live
 * observers. Parse calls carry a ParseRunId, and only the run returned by the latest beginParse
 * may change anything. Row ids only grow, so lookups use binary search, and downloadsOfLesson_
 * indexes download rows by course and lesson to refuse duplicates.
 */
#include "core/CourseSession.h"

#include "core/AddressCodec.h"
#include "text/Codepage.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

// Code page 936 texts, converted once on first use through the function-local static in texts().
struct Texts {
    std::string initialStatus = utf8ToCp936("1.2.3对应的flv三种清晰度4.5.6对应的MP4三种清晰度："
                                            "按需选择下载，内容一样。");
    std::string added = utf8ToCp936("成功加入下载列表");
    std::string summaryStart = utf8ToCp936("解析完成共解析到： ");
    std::string summaryEnd = utf8ToCp936(" 个文件。双击可以单个加入下载列表");
};

const Texts& texts() {
    static const Texts converted;
    return converted;
}

// Anything outside 1 to 6 falls back to 6: 0 gives 6, 3 stays 3.
int knownQuality(int quality) {
    return quality >= 1 && quality <= 6 ? quality : 6;
}

} // namespace

std::string parseSummaryText(int rows) {
    return texts().summaryStart + std::to_string(rows) + texts().summaryEnd;
}

std::string addedToDownloadsText(int alreadyListed) {
    if (alreadyListed == 0)
        return texts().added;
    // With 2 already listed, this gives the added text followed by "（2 个已在列表中）".
    return texts().added + utf8ToCp936("（") + std::to_string(alreadyListed) +
           utf8ToCp936(" 个已在列表中）");
}

// One change of the session: holds the lock while the change is made and its events
// are recorded, and has them told once the change is complete. The delivery is posted
// after the lock is let go: the event thread it wakes takes this lock first, and would
// find it still held.
class CourseSession::Change final {
public:
    explicit Change(CourseSession& session) : session_(session), lock_(session.mutex_) {}
    ~Change() {
        // Must run before the unlock: it reads and sets pending_ and deliveryPosted_, which belong
        // to the lock.
        const bool due = session_.takeDeliveryDue();
        lock_.unlock();
        if (due)
            session_.postDelivery();
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

private:
    CourseSession& session_;
    Lock lock_;
};

CourseSession::CourseSession() {
    state_.status = texts().initialStatus;
}

// Observers are held weakly and expired ones are pruned at delivery time. One added before a
// posted delivery runs receives that batch too, since the list is read when the delivery runs.
void CourseSession::addObserver(std::weak_ptr<SessionObserver> observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

void CourseSession::record(SessionEvent event) {
    // The caller holds the lock. The count rises once per event, so a Change that records three
    // events raises it by three.
    ++state_.changeCount;
    pending_.push_back(std::move(event));
}

// Called with the lock held: whether a delivery is to be posted now. One delivery at a
// time is posted; events recorded before it runs go with it.
bool CourseSession::takeDeliveryDue() {
    if (pending_.empty() || deliveryPosted_)
        return false;
    deliveryPosted_ = true;
    return true;
}

void CourseSession::postDelivery() {
    loop_.post([this] { deliverPending(); });
}

// On the event thread, so every observer sees the events in the order the changes were
// made, and is told with no lock held.
void CourseSession::deliverPending() {
    std::deque<SessionEvent> events;
    std::vector<std::shared_ptr<SessionObserver>> live;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock as the swap, so any event recorded from here on posts a
        // fresh delivery and is not lost.
        deliveryPosted_ = false;
        events.swap(pending_);
        std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
        for (const auto& observer : observers_) {
            // Locked into shared pointers, so each observer stays alive while it is told outside
            // the lock.
            if (auto held = observer.lock())
                live.push_back(std::move(held));
        }
    }
    for (const auto& observer : live)
        observer->sessionChangedAll(events);
}

SessionSnapshot CourseSession::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t CourseSession::changeCount() const {
    std::lock_guard lock(mutex_);
    return state_.changeCount;
}

// Every row, of either list, gets a larger id than any before it; rows are only ever
// appended, and taking rows out keeps the order of the rest. So both lists stay sorted by
// id, and a row is found by binary search: the controller looks rows up several times per
// file, and a course may have thousands.
RowId CourseSession::nextRowId() {
    return ++lastRowId_;
}

namespace {

// Requires rows sorted by id. Looking for 6 among ids 3, 5 and 9 lands on 9, the ids differ, and
// end() is returned.
template <typename Rows> auto findById(Rows& rows, RowId id) {
    const auto found =
        std::lower_bound(rows.begin(), rows.end(), id,
                         [](const auto& row, RowId wanted) { return row.id < wanted; });
    return found != rows.end() && found->id == id ? found : rows.end();
}

} // namespace

// ---- The results page ---------------------------------------------------------------

std::string CourseSession::status() const {
    std::lock_guard lock(mutex_);
    return state_.status;
}

void CourseSession::setStatus(std::string text) {
    Change change(*this);
    setStatusLocked(std::move(text));
}

void CourseSession::setStatusLocked(std::string text) {
    // Copied into the state first, because the text is then moved into the event.
    state_.status = text;
    record(sessionEvent::StatusChanged{std::move(text)});
}

void CourseSession::setButtonsLocked(ResultButtons buttons) {
    state_.resultButtons = buttons;
    record(sessionEvent::ResultButtonsChanged{buttons});
}

std::string CourseSession::courseId() const {
    std::lock_guard lock(mutex_);
    return state_.courseId;
}

int CourseSession::quality() const {
    std::lock_guard lock(mutex_);
    return state_.quality;
}

void CourseSession::setQuality(int quality) {
    Change change(*this);
    // Normalised before the comparison, so setQuality(0) while the quality is 6 records nothing
    // and posts no delivery.
    quality = knownQuality(quality);
    if (quality == state_.quality)
        return;
    state_.quality = quality;
    record(sessionEvent::QualityChanged{quality});
}

std::string CourseSession::chosenExtension() const {
    std::lock_guard lock(mutex_);
    return state_.chosenExtension;
}

ResultButtons CourseSession::resultButtons() const {
    std::lock_guard lock(mutex_);
    return state_.resultButtons;
}

std::vector<LessonRow> CourseSession::lessons() const {
    std::lock_guard lock(mutex_);
    return state_.lessons;
}

// ---- Parse runs ---------------------------------------------------------------------

ParseRunId CourseSession::beginParse(std::string service) {
    // Records no event. The increment makes every earlier run id stale, so late calls from an
    // abandoned parse are refused. A parseQuality_ of 0 means no quality has been chosen for this
    // run; resolveAddress then falls back to the session quality.
    std::lock_guard lock(mutex_);
    parseService_ = std::move(service);
    parseQuality_ = 0;
    return ++currentParse_;
}

bool CourseSession::isCurrentParse(ParseRunId run) const {
    std::lock_guard lock(mutex_);
    return run == currentParse_;
}

bool CourseSession::setParseStatus(ParseRunId run, std::string text) {
    Change change(*this);
    if (run != currentParse_)
        return false;
    setStatusLocked(std::move(text));
    return true;
}

bool CourseSession::setCourseId(ParseRunId run, std::string courseId) {
    Change change(*this);
    if (run != currentParse_)
        return false;
    state_.courseId = courseId;
    record(sessionEvent::CourseIdChanged{std::move(courseId)});
    return true;
}

bool CourseSession::clearLessons(ParseRunId run) {
    Change change(*this);
    if (run != currentParse_)
        return false;
    state_.lessons.clear();
    record(sessionEvent::ResultsCleared{});
    return true;
}

std::optional<std::vector<RowId>>
CourseSession::listLessons(ParseRunId run, const std::vector<ListedLesson>& lessons) {
    // Appends without clearing. Numbers restart at 1 on each call, and titleCopy counts repeats of
    // a title within this call: titles A, B, A get copies 1, 1, 2. Every row records this call's
    // lesson count as the course total. Ids come back in list order, or nullopt for a stale run.
    Change change(*this);
    if (run != currentParse_)
        return std::nullopt;
    std::vector<RowId> ids;
    ids.reserve(lessons.size());
    std::unordered_map<std::string, int> titlesSoFar;
    int number = 0;
    for (const ListedLesson& listed : lessons) {
        LessonRow row;
        row.id = nextRowId();
        row.number = ++number;
        row.title = listed.title;
        row.titleCopy = ++titlesSoFar[listed.title];
        row.lessonId = listed.lessonId;
        row.course = {state_.courseId, {}, static_cast<int>(lessons.size())};
        row.service = parseService_;
        ids.push_back(row.id);
        state_.lessons.push_back(row);
        // The index is the new row's place in the lessons list once it has been appended.
        record(sessionEvent::LessonListed{state_.lessons.size() - 1, std::move(row)});
    }
    return ids;
}

bool CourseSession::setCourseTitle(ParseRunId run, std::string title) {
    Change change(*this);
    if (run != currentParse_)
        return false;
    // The lessons in the list are the run's; download rows made of them carry the run's
    // course id and no title yet.
    for (LessonRow& lesson : state_.lessons)
        lesson.course.title = title;
    for (DownloadRow& row : state_.downloads) {
        // Only rows of the current course id whose title is still empty are filled, so titles
        // already set stay as they are.
        if (row.course.id == state_.courseId && row.course.title.empty())
            row.course.title = title;
    }
    record(sessionEvent::CourseTitleChanged{std::move(title)});
    return true;
}

bool CourseSession::setChosenExtension(ParseRunId run, std::string extension,
                                       std::optional<int> quality) {
    Change change(*this);
    if (run != currentParse_)
        return false;
    // Without an explicit quality the session's current one is used, normalised to 1 to 6.
    parseQuality_ = knownQuality(quality.value_or(state_.quality));
    state_.chosenExtension = extension;
    record(sessionEvent::ChosenExtensionChanged{std::move(extension)});
    return true;
}

std::vector<LessonRow>::iterator CourseSession::findLesson(RowId id) {
    return findById(state_.lessons, id);
}

std::vector<DownloadRow>::iterator CourseSession::findDownload(RowId id) {
    return findById(state_.downloads, id);
}

std::vector<DownloadRow>::const_iterator CourseSession::findDownload(RowId id) const {
    return findById(state_.downloads, id);
}

bool CourseSession::resolveAddress(ParseRunId run, RowId lesson, std::string cell,
                                   std::string extension, AddressProblem problem) {
    Change change(*this);
    // Also refuses when the lesson is no longer listed, for example because the user cleared the
    // results while the address was being fetched.
    if (run != currentParse_)
        return false;
    const auto row = findLesson(lesson);
    if (row == state_.lessons.end())
        return false;
    row->address = std::move(cell);
    row->extension = std::move(extension);
    row->addressProblem = problem;
    row->quality = parseQuality_ != 0 ? parseQuality_ : state_.quality;
    // The version rises with each change, so an observer can tell a newer copy of the row from an
    // older one.
    ++row->version;
    const auto index = static_cast<std::size_t>(row - state_.lessons.begin());
    record(sessionEvent::AddressResolved{index, *row});
    return true;
}

bool CourseSession::endParse(ParseRunId run, bool ok, std::string failureText) {
    Change change(*this);
    if (run != currentParse_)
        return false;
    const int rows = static_cast<int>(state_.lessons.size());
    // On failure the caller's text becomes the status as it is. On success the status counts the
    // rows listed.
    std::string message = ok ? parseSummaryText(rows) : std::move(failureText);
    setStatusLocked(message);
    // Add-all and delete-failed are enabled only for a successful run with rows; clear-results
    // keeps its state.
    if (ok && rows != 0)
        setButtonsLocked({true, true, state_.resultButtons.clearResults});
    // Recorded after the status and button events, so observers see those first.
    record(sessionEvent::ParseEnded{run, ok, rows, std::move(message)});
    return true;
}

// ---- List commands ------------------------------------------------------------------

void CourseSession::appendDownloadLocked(const LessonRow* lesson) {
    DownloadRow row;
    row.id = nextRowId();
    // Numbers are 1-based positions in the download list.
    row.number = static_cast<int>(state_.downloads.size()) + 1;
    if (lesson) {
        row.title = lesson->title;
        row.titleCopy = lesson->titleCopy;
        row.lessonNumber = lesson->number;
        row.course = lesson->course;
        row.address = lesson->address;
        row.extension = lesson->extension;
        row.addressProblem = lesson->addressProblem;
        row.lessonId = lesson->lessonId;
        row.quality = lesson->quality;
        row.service = lesson->service;
    }
    pushDownloadLocked(std::move(row));
}

namespace {

// Lengths first, so that no two pairs of ids make one key.
std::string lessonKey(const std::string& courseId, const std::string& lessonId) {
    // Course "12" with lesson "3" gives "2:123", while course "1" with lesson "23" gives "1:123".
    return std::to_string(courseId.size()) + ':' + courseId + lessonId;
}

} // namespace

// A row of no known course or without a lesson id is never taken for another's lesson.
void CourseSession::indexDownloadLocked(const DownloadRow& row) {
    if (!row.lessonId.empty() && !row.course.id.empty())
        downloadsOfLesson_[lessonKey(row.course.id, row.lessonId)].push_back(row.id);
}

void CourseSession::pushDownloadLocked(DownloadRow row) {
    // Indexed before the push; the event carries the row's place after it.
    indexDownloadLocked(row);
    state_.downloads.push_back(row);
    record(sessionEvent::DownloadRowAppended{state_.downloads.size() - 1, std::move(row)});
}

// Rows were taken out, or the list was emptied to be filled anew.
void CourseSession::downloadsReshapedLocked() {
    // A reader holding an older DownloadListShape can tell from this counter that positions have
    // shifted. The index is rebuilt from the rows left, because removed ids must leave it.
    ++downloadReshapes_;
    downloadsOfLesson_.clear();
    for (const DownloadRow& row : state_.downloads)
        indexDownloadLocked(row);
}

// A lesson is in the download list once: one course's lesson of one extension has one
// file, and fetching it into a second one (" (2)") would only waste the bytes. A row
// still without an address goes by the extension the controller would give it. A lesson
// of no known course or without an id is never taken for another.
bool CourseSession::inDownloadsLocked(const LessonRow& lesson) const {
    if (lesson.lessonId.empty() || lesson.course.id.empty())
        return false;
    auto extensionOf = [this](const std::string& extension) {
        // With the chosen extension "mp4", a lesson that has no extension yet matches a listed row
        // of "mp4" or one that also has none.
        return extension.empty() ? state_.chosenExtension : extension;
    };
    const std::string extension = extensionOf(lesson.extension);
    const auto rows = downloadsOfLesson_.find(lessonKey(lesson.course.id, lesson.lessonId));
    if (rows == downloadsOfLesson_.end())
        return false;
    return std::any_of(rows->second.begin(), rows->second.end(), [&](RowId id) {
        // An indexed id whose row is no longer found does not count.
        const auto row = findDownload(id);
        return row != state_.downloads.end() && extensionOf(row->extension) == extension;
    });
}

void CourseSession::setAddedStatusLocked(int alreadyListed) {
    setStatusLocked(addedToDownloadsText(alreadyListed));
}

bool CourseSession::addLessonToDownloads(std::optional<RowId> lesson) {
    Change change(*this);
    // A missing or unknown id gives end(), and a blank row is appended below.
    const auto found = lesson ? findLesson(*lesson) : state_.lessons.end();
    if (found != state_.lessons.end() && inDownloadsLocked(*found)) {
        // A duplicate appends nothing and reports one lesson already listed.
        setAddedStatusLocked(1);
        return false;
    }
    appendDownloadLocked(found != state_.lessons.end() ? &*found : nullptr);
    setAddedStatusLocked(0);
    setCurrentRowLocked(0);
    return true;
}

int CourseSession::addLessonsToDownloads(const std::vector<RowId>& lessons) {
    Change change(*this);
    int added = 0;
    int alreadyListed = 0;
    // Unknown ids are skipped and counted neither as added nor as already listed.
    for (RowId id : lessons) {
        const auto found = findLesson(id);
        if (found == state_.lessons.end())
            continue;
        if (inDownloadsLocked(*found)) {
            ++alreadyListed;
            continue;
        }
        appendDownloadLocked(&*found);
        ++added;
    }
    // The status is set even when nothing was added.
    setAddedStatusLocked(alreadyListed);
    if (added != 0)
        setCurrentRowLocked(0);
    return added;
}

void CourseSession::restoreDownloads(std::vector<DownloadRow> rows) {
    Change change(*this);
    state_.downloads.clear();
    downloadsReshapedLocked();
    // Recorded before the appends, so observers empty their copy and then receive each restored
    // row in order.
    record(sessionEvent::DownloadRowsReplaced{});
    for (DownloadRow& row : rows) {
        // Restored rows get fresh ids and versions and are renumbered by place, so the list stays
        // sorted by id.
        row.id = nextRowId();
        row.version = 0;
        row.number = static_cast<int>(state_.downloads.size()) + 1;
        // No transfer carries over into a restored list, so a row saved as running starts again as
        // not yet done.
        if (row.outcome == DownloadOutcome::running)
            row.outcome = DownloadOutcome::none;
        row.fetchingAddress = false;
        pushDownloadLocked(std::move(row));
    }
    setCurrentRowLocked(0);
}

void CourseSession::addAllLessonsToDownloads() {
    Change change(*this);
    // The list is emptied first, so every lesson is appended without a duplicate check.
    state_.downloads.clear();
    downloadsReshapedLocked();
    record(sessionEvent::DownloadRowsReplaced{});
    for (const LessonRow& lesson : state_.lessons)
        appendDownloadLocked(&lesson);
    setStatusLocked(texts().added);
    setButtonsLocked({false, state_.resultButtons.deleteFailed, state_.resultButtons.clearResults});
    setCurrentRowLocked(0);
}

// Unlike clearLessons, takes no run id and also turns off the clear-results button.
void CourseSession::clearLessonsByUser() {
    Change change(*this);
    state_.lessons.clear();
    record(sessionEvent::ResultsCleared{});
    setButtonsLocked({state_.resultButtons.addAll, state_.resultButtons.deleteFailed, false});
}

void CourseSession::deleteFailedLessons() {
    Change change(*this);
    // A lesson counts as failed only when its address cell is exactly the failure marker. The
    // event is recorded even when no row matched.
    std::erase_if(state_.lessons,
                  [](const LessonRow& row) { return row.address == failureMarker(); });
    record(sessionEvent::ResultRowsDeleted{});
    setButtonsLocked({state_.resultButtons.addAll, false, state_.resultButtons.clearResults});
}

void CourseSession::clearDownloads() {
    Change change(*this);
    state_.downloads.clear();
    downloadsReshapedLocked();
    record(sessionEvent::DownloadRowsReplaced{});
}

int CourseSession::removeDownloads(const std::vector<RowId>& rows) {
    Change change(*this);
    const std::unordered_set<RowId> chosen(rows.begin(), rows.end());
    std::vector<RowId> removed;
    std::vector<DownloadRow> kept;
    kept.reserve(state_.downloads.size());
    // Each removed row above the current one moves it up by one: with current row 5, removing rows
    // 1 and 7 gives 4. If the current row itself is removed, the number stays and now points at
    // the row that moved into its place.
    int currentRow = state_.currentRow;
    for (std::size_t i = 0; i < state_.downloads.size(); ++i) {
        DownloadRow& row = state_.downloads[i];
        // The engine is writing the running row's file: it stays until it ends.
        if (chosen.contains(row.id) && row.outcome != DownloadOutcome::running) {
            removed.push_back(row.id);
            if (static_cast<int>(i) < state_.currentRow)
                --currentRow;
            continue;
        }
        kept.push_back(std::move(row));
    }
    // Nothing removed, for example because every chosen row was running: no events and no change
    // of the current row.
    if (removed.empty())
        return 0;
    int number = 0;
    for (DownloadRow& row : kept) {
        // Only rows whose number changes get a new version, so an observer can skip the rest.
        if (row.number != ++number) {
            row.number = number;
            ++row.version;
        }
    }
    state_.downloads = std::move(kept);
    downloadsReshapedLocked();
    const int count = static_cast<int>(removed.size());
    record(sessionEvent::DownloadRowsRemoved{std::move(removed)});
    setCurrentRowLocked(currentRow);
    return count;
}

int CourseSession::retryFailedDownloads(const std::vector<RowId>& rows) {
    Change change(*this);
    const std::unordered_set<RowId> chosen(rows.begin(), rows.end());
    // Checked before any row is reset, so that a running pass keeps its current row.
    const bool running =
        std::any_of(state_.downloads.begin(), state_.downloads.end(),
                    [](const DownloadRow& row) { return row.outcome == DownloadOutcome::running; });
    std::optional<int> first;
    int count = 0;
    for (std::size_t i = 0; i < state_.downloads.size(); ++i) {
        DownloadRow& row = state_.downloads[i];
        if (!chosen.contains(row.id) || row.outcome != DownloadOutcome::failed)
            continue;
        ++count;
        // The outcome, problem and failure code are cleared together, so the row reads as never
        // tried.
        row.outcome = DownloadOutcome::none;
        row.problem = DownloadProblem::none;
        row.failureCode = 0;
        ++row.version;
        if (!first)
            first = static_cast<int>(i);
        record(sessionEvent::DownloadRowChanged{i, row});
    }
    if (!first)
        return 0;
    // Only without a running download does the current row move to the first retried row.
    if (!running)
        setCurrentRowLocked(*first);
    return count;
}

std::string CourseSession::saveFolder() const {
    std::lock_guard lock(mutex_);
    return state_.saveFolder;
}

void CourseSession::setSaveFolder(std::string folder) {
    Change change(*this);
    if (folder == state_.saveFolder)
        return;
    state_.saveFolder = folder;
    record(sessionEvent::SaveFolderChanged{std::move(folder)});
}

// Not part of the snapshot and records no event, so observers are not told of it.
void CourseSession::setProxyRule(ProxyRule rule) {
    std::lock_guard lock(mutex_);
    proxyRule_ = std::move(rule);
}

std::string CourseSession::proxyUrlFor(std::string_view url) const {
    std::lock_guard lock(mutex_);
    return proxyRule_.proxyUrlFor(url);
}

FileNaming CourseSession::fileNaming() const {
    std::lock_guard lock(mutex_);
    return state_.fileNaming;
}

void CourseSession::setFileNaming(FileNaming naming) {
    Change change(*this);
    if (naming == state_.fileNaming)
        return;
    state_.fileNaming = naming;
    record(sessionEvent::FileNamingChanged{naming});
}

// ---- The download list --------------------------------------------------------------

std::vector<DownloadRow> CourseSession::downloads() const {
    std::lock_guard lock(mutex_);
    return state_.downloads;
}

std::vector<RowId> CourseSession::downloadIds() const {
    std::lock_guard lock(mutex_);
    std::vector<RowId> ids;
    ids.reserve(state_.downloads.size());
    for (const DownloadRow& row : state_.downloads)
        ids.push_back(row.id);
    return ids;
}

std::optional<DownloadRow> CourseSession::download(RowId row) const {
    std::lock_guard lock(mutex_);
    const auto found = findDownload(row);
    return found == state_.downloads.end() ? std::nullopt : std::optional<DownloadRow>(*found);
}

std::optional<std::size_t> CourseSession::downloadPlace(RowId row) const {
    std::lock_guard lock(mutex_);
    const auto found = findDownload(row);
    if (found == state_.downloads.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - state_.downloads.begin());
}

std::optional<RowId> CourseSession::lastDownloadId() const {
    std::lock_guard lock(mutex_);
    if (state_.downloads.empty())
        return std::nullopt;
    return state_.downloads.back().id;
}

DownloadListShape CourseSession::downloadListShape() const {
    std::lock_guard lock(mutex_);
    return {downloadReshapes_, state_.downloads.size()};
}

// Shape and rows are read under one lock, so they agree. A place at or past the end gives no rows
// but still gives the shape; a caller whose reshape count matches can append the tail to its copy.
DownloadListTail CourseSession::downloadsFrom(std::size_t place) const {
    std::lock_guard lock(mutex_);
    DownloadListTail tail;
    tail.shape = {downloadReshapes_, state_.downloads.size()};
    if (place < state_.downloads.size())
        tail.rows.assign(state_.downloads.begin() + static_cast<std::ptrdiff_t>(place),
                         state_.downloads.end());
    return tail;
}

int CourseSession::currentRow() const {
    std::lock_guard lock(mutex_);
    return state_.currentRow;
}

void CourseSession::setCurrentRow(int row) {
    Change change(*this);
    setCurrentRowLocked(row);
}

void CourseSession::setCurrentRowLocked(int row) {
    // Records only when the row changes; the value is not checked against the list length.
    if (row == state_.currentRow)
        return;
    state_.currentRow = row;
    record(sessionEvent::CurrentRowChanged{row});
}

bool CourseSession::updateDownload(RowId id, const std::function<void(DownloadRow&)>& change,
                                   std::int32_t bytesPerSecond, bool figuresTick) {
    Change guard(*this);
    const auto row = findDownload(id);
    if (row == state_.downloads.end())
        return false;
    // The callback runs with the session lock held.
    change(*row);
    // The id is put back after the callback, so a change to it cannot break the sorting by id.
    row->id = id;
    ++row->version;
    const auto index = static_cast<std::size_t>(row - state_.downloads.begin());
    record(sessionEvent::DownloadRowChanged{index, *row, bytesPerSecond, figuresTick});
    return true;
}

DownloadStatus CourseSession::downloadStatus() const {
    std::lock_guard lock(mutex_);
    return state_.downloadStatus;
}

void CourseSession::setDownloadStatus(const DownloadStatus& status) {
    Change change(*this);
    // An equal status records nothing and posts no delivery.
    if (status == state_.downloadStatus)
        return;
    state_.downloadStatus = status;
    record(sessionEvent::DownloadStatusChanged{status});
}

void CourseSession::endDownloadPass(PassSummary summary) {
    Change change(*this);
    // Changes no state: only the event is recorded, which still raises the change count.
    record(sessionEvent::DownloadPassEnded{summary.counts, summary.end, summary.proxy});
}

void CourseSession::refuseDownload(DownloadRefusal reason, std::string folder) {
    // The refusal is only told to observers; no state changes.
    Change change(*this);
    record(sessionEvent::DownloadRefused{reason, std::move(folder)});
}

void CourseSession::requestCompletionSound() {
    Change change(*this);
    record(sessionEvent::CompletionSoundRequested{});
}
