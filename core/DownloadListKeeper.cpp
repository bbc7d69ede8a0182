/*
 * Keeps the session's download list and save folder in a JSON file under a lock file, so that a
 * later run can restore them. Texts the session holds in code page 936 are stored as UTF-8, and
 * enumerations are stored by fixed names. read() parses the file once and moves a damaged one
 * aside. follow() attaches a watcher whose session events only set a dirty flag, and a writer
 * thread then writes a fresh copy of the list at most once per interval, through a file beside it
 * that is renamed into place. close() stops the writer and detaches the watcher, then writes one
 * last time.
 */
#include "core/DownloadListKeeper.h"

#include "text/Codepage.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

using Json = nlohmann::json;

namespace {

// A file whose "version" is any other integer reads as nothing, and read() then treats it as
// damaged.
constexpr int formatVersion = 1;
// The shortest gap between two writes by writeLoop; lastWrite starts one interval back, so the
// first change is written at once.
constexpr auto writeInterval = std::chrono::seconds(1);

// The names the file gives the states and problems; a stored file must read the same
// after the enumerations change, so they are spelt out here.
template <typename Enum> struct Names {
    Enum value;
    const char* name;
};

// The first entry of each table is what nameOf falls back to, so an outcome missing from the table
// is stored as "waiting".
constexpr Names<DownloadOutcome> outcomeNames[] = {
    {DownloadOutcome::none, "waiting"},      {DownloadOutcome::running, "running"},
    {DownloadOutcome::finished, "finished"}, {DownloadOutcome::existing, "existing"},
    {DownloadOutcome::failed, "failed"},
};
constexpr Names<DownloadProblem> problemNames[] = {
    {DownloadProblem::none, "none"},
    {DownloadProblem::noAddress, "noAddress"},
    {DownloadProblem::addressTimedOut, "addressTimedOut"},
    {DownloadProblem::addressTooLong, "addressTooLong"},
    {DownloadProblem::taskNotPrepared, "taskNotPrepared"},
    {DownloadProblem::engine, "engine"},
    {DownloadProblem::serviceUnreachable, "serviceUnreachable"},
};
constexpr Names<AddressProblem> addressProblemNames[] = {
    {AddressProblem::none, "none"},
    {AddressProblem::noVideo, "noVideo"},
    {AddressProblem::timedOut, "timedOut"},
    {AddressProblem::unreachable, "unreachable"},
};

// A value missing from the table gets the first entry's name rather than failing, so writing a row
// never throws here.
template <typename Enum, std::size_t N>
const char* nameOf(const Names<Enum> (&names)[N], Enum value) {
    for (const auto& entry : names) {
        if (entry.value == value)
            return entry.name;
    }
    return names[0].name;
}

struct Damaged {};

// The name must match exactly, case included; an unknown name throws Damaged, and
// parseKeptDownloads then refuses the whole file.
template <typename Enum, std::size_t N>
Enum valueOf(const Names<Enum> (&names)[N], const std::string& name) {
    for (const auto& entry : names) {
        if (name == entry.name)
            return entry.value;
    }
    throw Damaged{};
}

std::string utf8(const std::string& cp936) {
    return cp936ToUtf8(cp936);
}

// Only the code page 936 texts (titles, address, folder, file name) are converted; ids, extension
// and service are written as they stand. totalBytes is written only when known, so a missing key
// reads back as an empty optional.
Json rowJson(const DownloadRow& row) {
    Json json = {
        {"title", utf8(row.title)},
        {"titleCopy", row.titleCopy},
        {"lessonId", row.lessonId},
        {"lessonNumber", row.lessonNumber},
        {"course",
         {{"id", row.course.id},
          {"title", utf8(row.course.title)},
          {"lessons", row.course.lessons}}},
        {"quality", row.quality},
        {"extension", row.extension},
        {"service", row.service},
        {"address", utf8(row.address)},
        {"addressProblem", nameOf(addressProblemNames, row.addressProblem)},
        {"folder", utf8(row.fileFolder)},
        {"fileName", utf8(row.fileName)},
        {"state", nameOf(outcomeNames, row.outcome)},
        {"problem", nameOf(problemNames, row.problem)},
        {"failureCode", row.failureCode},
        {"completedBytes", row.completedBytes},
    };
    if (row.totalBytes)
        json["totalBytes"] = *row.totalBytes;
    return json;
}

// A field of the kind asked for; a missing field or one of another kind is a damaged
// file (nlohmann's get<> would turn a number into a text's error only at run time).
const Json& field(const Json& object, const char* name, Json::value_t kind) {
    const auto found = object.find(name);
    if (found == object.end())
        throw Damaged{};
    // Parsed non-negative numbers are number_unsigned in nlohmann, so comparing the type with
    // number_integer would refuse them; is_number_integer accepts both kinds.
    const bool integerWanted = kind == Json::value_t::number_integer;
    if (integerWanted ? !found->is_number_integer() : found->type() != kind)
        throw Damaged{};
    return *found;
}

// Converted back from UTF-8 to code page 936; plain() below keeps the string as it is stored.
std::string text(const Json& object, const char* name) {
    return utf8ToCp936(field(object, name, Json::value_t::string).get<std::string>());
}

std::string plain(const Json& object, const char* name) {
    return field(object, name, Json::value_t::string).get<std::string>();
}

std::int64_t integer(const Json& object, const char* name) {
    return field(object, name, Json::value_t::number_integer).get<std::int64_t>();
}

// Bounded so the value fits an int; a negative value such as -1 also makes the file damaged.
int smallInteger(const Json& object, const char* name) {
    const std::int64_t value = integer(object, name);
    if (value < 0 || value > 1'000'000'000)
        throw Damaged{};
    return static_cast<int>(value);
}

// Any missing or mistyped field throws Damaged, so one bad row refuses the whole file. A stored
// titleCopy of 0 reads back as 1, and a negative completedBytes or totalBytes reads back as 0
// rather than refusing the file.
DownloadRow rowOf(const Json& json) {
    if (!json.is_object())
        throw Damaged{};
    DownloadRow row;
    row.title = text(json, "title");
    row.titleCopy = std::max(1, smallInteger(json, "titleCopy"));
    row.lessonId = plain(json, "lessonId");
    row.lessonNumber = smallInteger(json, "lessonNumber");
    const Json& course = field(json, "course", Json::value_t::object);
    row.course.id = plain(course, "id");
    row.course.title = text(course, "title");
    row.course.lessons = smallInteger(course, "lessons");
    row.quality = smallInteger(json, "quality");
    row.extension = plain(json, "extension");
    row.service = plain(json, "service");
    row.address = text(json, "address");
    row.addressProblem = valueOf(addressProblemNames, plain(json, "addressProblem"));
    row.fileFolder = text(json, "folder");
    row.fileName = text(json, "fileName");
    row.outcome = valueOf(outcomeNames, plain(json, "state"));
    row.problem = valueOf(problemNames, plain(json, "problem"));
    row.failureCode = smallInteger(json, "failureCode");
    row.completedBytes = std::max<std::int64_t>(0, integer(json, "completedBytes"));
    if (json.contains("totalBytes"))
        row.totalBytes = std::max<std::int64_t>(0, integer(json, "totalBytes"));
    // Only ".flv" and ".mp4" name files: anything else could reach past the name.
    if (!row.extension.empty() && row.extension != ".flv" && row.extension != ".mp4")
        throw Damaged{};
    return row;
}

// Loops over short writes and retries on EINTR; a zero-byte write or any other error returns
// false, leaving errno for the caller's message.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Makes the rename itself last across a power cut.
void syncFolder(const std::filesystem::path& folder) {
    // A folder that cannot be opened or synced is passed over silently: the rename has already
    // happened by then.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

// ensure_ascii is off, so the UTF-8 is written as is, one space per indent level, with a closing
// newline.
std::string keptDownloadsText(const KeptDownloads& kept) {
    Json rows = Json::array();
    for (const DownloadRow& row : kept.rows)
        rows.push_back(rowJson(row));
    const Json json = {
        {"version", formatVersion},
        {"saveFolder", utf8(kept.saveFolder)},
        {"rows", std::move(rows)},
    };
    // Titles from the service may hold bytes that are no text; they are kept replaced
    // rather than refused, so one odd title cannot cost the whole list.
    return json.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Parsing with exceptions off turns a syntax error into a discarded value; the try block also maps
// any Json::exception thrown while reading the fields to nothing.
std::optional<KeptDownloads> parseKeptDownloads(std::string_view text) {
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    try {
        if (integer(json, "version") != formatVersion)
            return std::nullopt;
        KeptDownloads kept;
        // Qualified because the parameter `text` hides the namespace's text().
        kept.saveFolder = ::text(json, "saveFolder");
        for (const Json& row : field(json, "rows", Json::value_t::array))
            kept.rows.push_back(rowOf(row));
        return kept;
    } catch (const Damaged&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// For example, XDG_STATE_HOME "/x" gives "/x/coursedl"; an unset or relative value with HOME
// "/home/u" gives "/home/u/.local/state/coursedl"; with no HOME the path is relative.
std::filesystem::path keptListFolder(const char* xdgStateHome, const char* home) {
    // As for every XDG folder variable: a relative path in it is ignored.
    if (xdgStateHome && xdgStateHome[0] == '/')
        return std::filesystem::path(xdgStateHome) / "coursedl";
    return std::filesystem::path(home ? home : "") / ".local" / "state" / "coursedl";
}

// Told of the session's changes on the core's event thread: it only marks the list as
// changed, so the event thread never waits for the disk.
class DownloadListKeeper::Watcher final : public SessionObserver {
public:
    explicit Watcher(DownloadListKeeper& keeper) : keeper_(&keeper) {}
    // The session may be telling an event at this moment: once this returns, the keeper
    // is not told again.
    void detach() {
        std::lock_guard lock(mutex_);
        keeper_ = nullptr;
    }
    // The event is filtered without the lock. keeper_ is then checked under the mutex, so detach()
    // waits for a call already under way.
    void sessionChanged(const SessionEvent& event) override {
        if (!listChanges(event))
            return;
        std::lock_guard lock(mutex_);
        if (keeper_)
            keeper_->changed();
    }

private:
    // A running row's once-a-second figures are skipped, or the file would be rewritten every
    // second of a download; events not named here leave the stored data unchanged.
    static bool listChanges(const SessionEvent& event) {
        if (const auto* row = std::get_if<sessionEvent::DownloadRowChanged>(&event))
            return !row->figuresTick;
        return std::holds_alternative<sessionEvent::DownloadRowsReplaced>(event) ||
               std::holds_alternative<sessionEvent::DownloadRowAppended>(event) ||
               std::holds_alternative<sessionEvent::DownloadRowsRemoved>(event) ||
               std::holds_alternative<sessionEvent::SaveFolderChanged>(event) ||
               std::holds_alternative<sessionEvent::CourseTitleChanged>(event);
    }

    std::mutex mutex_;
    DownloadListKeeper* keeper_;
};

// An error from create_directories is ignored: the open below then fails and prints it. When
// another process holds the lock, LOCK_NB fails at once, and lockFd_ becomes -1 without a message.
DownloadListKeeper::DownloadListKeeper(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / "downloads.json") {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    const std::filesystem::path lock = folder_ / "downloads.lock";
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        std::fprintf(stderr, "coursedl: cannot keep the download list in %s: %s\n", folder_.c_str(),
                     std::strerror(errno));
        return;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

// The writer is stopped before the lock file is closed, so no write happens after the lock is
// released; the last write is close()'s job, not the destructor's.
DownloadListKeeper::~DownloadListKeeper() {
    stopWriting();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

std::filesystem::path DownloadListKeeper::damagedFile() const {
    return file_.string() + ".damaged";
}

// A missing file is not damage: the result is empty. A file that cannot be read or parsed is
// renamed aside, replacing an earlier damaged copy; the message is printed even when that rename
// fails.
DownloadListKeeper::Read DownloadListKeeper::read() {
    Read result;
    if (!keeping())
        return result;
    std::error_code error;
    if (!std::filesystem::exists(file_, error))
        return result;
    std::ifstream in(file_, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (auto kept = parseKeptDownloads(text); in && kept) {
        result.kept = std::move(*kept);
        return result;
    }
    result.damaged = true;
    std::filesystem::rename(file_, damagedFile(), error);
    std::fprintf(stderr, "coursedl: the download list %s is damaged; it was moved to %s\n",
                 file_.c_str(), damagedFile().c_str());
    return result;
}

KeptDownloads DownloadListKeeper::keptOf(const CourseSession& session) const {
    return {session.saveFolder(), session.downloads()};
}

// The copy beside the file is written, synced and closed before the rename over downloads.json, so
// the file is always either the old list or the new one whole. On failure errno is saved before
// unlink can change it, and only the first failure across threads is printed.
bool DownloadListKeeper::write(const KeptDownloads& kept) {
    if (!keeping())
        return false;
    const std::string text = keptDownloadsText(kept);
    const std::filesystem::path beside = file_.string() + ".new";
    const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(beside.c_str(), file_.c_str()) == 0;
    if (ok) {
        syncFolder(folder_);
        return true;
    }
    const int cause = errno;
    ::unlink(beside.c_str());
    std::lock_guard lock(mutex_);
    if (!warned_) {
        warned_ = true;
        std::fprintf(stderr, "coursedl: cannot write the download list %s: %s\n", file_.c_str(),
                     std::strerror(cause));
    }
    return false;
}

// Only the first call takes effect. watcher_ keeps the watcher alive, since the session holds it
// only weakly; the thread starts last, once session_ is set.
void DownloadListKeeper::follow(std::shared_ptr<CourseSession> session) {
    if (!keeping() || session_)
        return;
    session_ = std::move(session);
    watcher_ = std::make_shared<Watcher>(*this);
    session_->addObserver(watcher_);
    writer_ = std::thread([this] { writeLoop(); });
}

// Notifies after releasing the lock, so the woken writer does not at once block on mutex_.
void DownloadListKeeper::changed() {
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
    }
    wake_.notify_one();
}

// Writes at most once per interval: a change right after a write waits for the rest of
// it, and the changes made meanwhile go with that one write.
void DownloadListKeeper::writeLoop() {
    // After a change, the second wait runs until one interval has passed since the last write; a
    // stop during it returns without writing. For example, with a write at 0 s, a change at 0.3 s
    // is written at 1.0 s together with changes at 0.5 s and 0.8 s. dirty_ is cleared before the
    // session is read, so a change during the write triggers another write. The lock is released
    // around the write, so changed() never waits for the disk.
    std::unique_lock lock(mutex_);
    auto lastWrite = std::chrono::steady_clock::now() - writeInterval;
    for (;;) {
        wake_.wait(lock, [this] { return dirty_ || stopping_; });
        if (wake_.wait_until(lock, lastWrite + writeInterval, [this] { return stopping_; }))
            return;
        dirty_ = false;
        lock.unlock();
        write(keptOf(*session_));
        lock.lock();
        lastWrite = std::chrono::steady_clock::now();
    }
}

// The writer is joined before the watcher is detached; a change told in between only sets dirty_.
// A second call, from the destructor after close(), finds nothing to join or detach.
void DownloadListKeeper::stopWriting() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable())
        writer_.join();
    if (watcher_)
        watcher_->detach();
    watcher_.reset();
}

// The final write catches changes that the interval held back or that came during the stop;
// without follow() nothing is written.
void DownloadListKeeper::close() {
    if (!session_)
        return;
    stopWriting();
    write(keptOf(*session_));
}
