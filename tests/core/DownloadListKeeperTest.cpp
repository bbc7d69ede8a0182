// The kept download list: what its file holds and reads back, how a damaged one is
// moved aside, that one keeper holds the list at a time, and that the session's changes
// reach the file.

#include "core/DownloadListKeeper.h"

#include "tests/support/WaitUntil.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the system temporary directory, named by process id and a
// per-process counter. Clearing it on construction drops anything left there by an earlier run
// with the same id. The destructor removes it with whatever the test made.
class TemporaryFolder {
public:
    TemporaryFolder()
        : path_(fs::temp_directory_path() /
                ("coursedl-kept-" + std::to_string(getpid()) + "-" + std::to_string(++count_))) {
        fs::remove_all(path_);
    }
    ~TemporaryFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    static inline int count_ = 0;
    fs::path path_;
};

// Reads the whole file as bytes. A missing file reads as an empty string, which parseKeptDownloads
// refuses, so a caller can poll before the file exists.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets every field to a value other than its default, with CP936 text in the titles and paths. A
// field that the writer drops or the reader ignores then shows up as a mismatch.
DownloadRow finishedRow() {
    DownloadRow row;
    row.title = utf8ToCp936("第1讲 课程介绍");
    row.titleCopy = 2;
    row.lessonId = "3000001";
    row.lessonNumber = 1;
    row.course = {"2000000", utf8ToCp936("演示课程"), 5};
    row.quality = 4;
    row.extension = ".mp4";
    row.service = "127.0.0.1:8765";
    row.address = "scrambled-address";
    row.fileFolder = utf8ToCp936("/home/me/课程");
    row.fileName = utf8ToCp936("第1讲 课程介绍 (2).mp4");
    row.outcome = DownloadOutcome::finished;
    row.totalBytes = 1 << 20;
    row.completedBytes = 1 << 20;
    return row;
}

// The three rows are a finished row, a failed one with an engine code, and a waiting row. The
// waiting row is mostly defaults, with only an address problem, quality and extension set.
TEST(KeptDownloads, EveryFieldOfARowReadsBackAsItWasKept) {
    DownloadRow failed = finishedRow();
    failed.outcome = DownloadOutcome::failed;
    failed.problem = DownloadProblem::engine;
    failed.failureCode = 17;
    DownloadRow waiting;
    waiting.title = "no address yet";
    waiting.addressProblem = AddressProblem::noVideo;
    waiting.quality = 2;
    waiting.extension = ".flv";
    const KeptDownloads kept{utf8ToCp936("/home/me/课程"), {finishedRow(), failed, waiting}};

    const auto read = parseKeptDownloads(keptDownloadsText(kept));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->saveFolder, kept.saveFolder);
    ASSERT_EQ(read->rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const DownloadRow& want = kept.rows[i];
        const DownloadRow& got = read->rows[i];
        EXPECT_EQ(got.title, want.title);
        EXPECT_EQ(got.titleCopy, want.titleCopy);
        EXPECT_EQ(got.lessonId, want.lessonId);
        EXPECT_EQ(got.lessonNumber, want.lessonNumber);
        EXPECT_EQ(got.course.id, want.course.id);
        EXPECT_EQ(got.course.title, want.course.title);
        EXPECT_EQ(got.course.lessons, want.course.lessons);
        EXPECT_EQ(got.quality, want.quality);
        EXPECT_EQ(got.extension, want.extension);
        EXPECT_EQ(got.service, want.service);
        EXPECT_EQ(got.address, want.address);
        EXPECT_EQ(got.addressProblem, want.addressProblem);
        EXPECT_EQ(got.fileFolder, want.fileFolder);
        EXPECT_EQ(got.fileName, want.fileName);
        EXPECT_EQ(got.outcome, want.outcome);
        EXPECT_EQ(got.problem, want.problem);
        EXPECT_EQ(got.failureCode, want.failureCode);
        EXPECT_EQ(got.totalBytes, want.totalBytes);
        EXPECT_EQ(got.completedBytes, want.completedBytes);
    }
}

TEST(KeptDownloads, AnythingButAWholeListIsDamaged) {
    const std::string good = keptDownloadsText({"/tmp", {finishedRow()}});
    // Edits the good text in one place. The check names the fragment if the written format no
    // longer contains it.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string damaged[] = {
        "",
        good.substr(0, good.size() / 2), // cut off by a full disk
        "[]",
        "{}",
        replaced("\"version\": 1", "\"version\": 2"),
        replaced("\"titleCopy\": 2", "\"titleCopy\": \"2\""),
        replaced("\"extension\": \".mp4\"", "\"extension\": \"/../../x\""),
        replaced("\"state\": \"finished\"", "\"state\": \"done\""),
        replaced("\"lessonNumber\": 1", "\"lessonNumber\": -1"),
    };
    for (const std::string& text : damaged)
        EXPECT_FALSE(parseKeptDownloads(text)) << text;
    // The untouched text parses, so each refusal above comes from its one edit.
    EXPECT_TRUE(parseKeptDownloads(good));
}

// An absolute XDG_STATE_HOME is used with coursedl appended. An unset, empty or relative one falls
// back to .local/state/coursedl under the home folder, as the XDG Base Directory rules ask.
TEST(KeptDownloads, TheFolderFollowsXdgStateHome) {
    EXPECT_EQ(keptListFolder("/state", "/home/me"), fs::path("/state/coursedl"));
    EXPECT_EQ(keptListFolder(nullptr, "/home/me"), fs::path("/home/me/.local/state/coursedl"));
    EXPECT_EQ(keptListFolder("", "/home/me"), fs::path("/home/me/.local/state/coursedl"));
    EXPECT_EQ(keptListFolder("relative", "/home/me"), fs::path("/home/me/.local/state/coursedl"));
}

TEST(DownloadListKeeper, ADamagedFileIsMovedAsideAndGivesAnEmptyList) {
    TemporaryFolder folder;
    DownloadListKeeper keeper(folder.path());
    ASSERT_TRUE(keeper.keeping());
    // With no file yet, the read gives an empty list and is not marked damaged.
    const DownloadListKeeper::Read none = keeper.read();
    EXPECT_FALSE(none.damaged);
    EXPECT_TRUE(none.kept.rows.empty());

    // The temporary stream is flushed and closed at the end of this statement, before the read
    // below looks at the file.
    std::ofstream(keeper.file()) << "{\"version\": 1, \"rows\": [";
    const DownloadListKeeper::Read read = keeper.read();
    EXPECT_TRUE(read.damaged);
    EXPECT_TRUE(read.kept.rows.empty());
    EXPECT_FALSE(fs::exists(keeper.file()));
    // The damaged text is kept byte for byte at damagedFile, and the list file itself is gone.
    EXPECT_EQ(contents(keeper.damagedFile()), "{\"version\": 1, \"rows\": [");
}

TEST(DownloadListKeeper, OneKeeperHoldsTheListAtATime) {
    TemporaryFolder folder;
    auto first = std::make_unique<DownloadListKeeper>(folder.path());
    ASSERT_TRUE(first->keeping());
    ASSERT_TRUE(first->write({"/tmp", {finishedRow()}}));
    {
        // Opened on the same folder while the first keeper still holds it.
        DownloadListKeeper second(folder.path());
        EXPECT_FALSE(second.keeping());
        EXPECT_TRUE(second.read().kept.rows.empty());
        // A keeper without the lock reads nothing and refuses to write, so the first keeper's file
        // still holds its one row afterward.
        EXPECT_FALSE(second.write({"/tmp", {}}));
    }
    EXPECT_EQ(parseKeptDownloads(contents(first->file()))->rows.size(), 1u);
    first.reset(); // the window closed: the next one keeps the list
    DownloadListKeeper third(folder.path());
    EXPECT_TRUE(third.keeping());
    EXPECT_EQ(third.read().kept.rows.size(), 1u);
}

// The session's list reaches the file by itself, and at close its last state; nothing is
// left beside it.
TEST(DownloadListKeeper, FollowsTheSessionAndWritesItsLastListAtClose) {
    TemporaryFolder folder;
    auto session = std::make_shared<CourseSession>();
    DownloadListKeeper keeper(folder.path());
    keeper.follow(session);
    session->setSaveFolder("/videos");
    // The service given here is carried into each download row and read back below.
    const ParseRunId run = session->beginParse("host:1");
    session->setCourseId(run, "2000000");
    const auto ids = *session->listLessons(run, {{"a", "1"}, {"b", "2"}});
    for (RowId id : ids)
        session->resolveAddress(run, id, "addr", ".mp4");
    session->addAllLessonsToDownloads();
    // The session's changes reach the file on their own time, so the test polls until the file
    // parses with both rows.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto kept = parseKeptDownloads(contents(keeper.file()));
        return kept && kept->rows.size() == 2;
    }));
    const RowId first = session->downloadIds().front();
    session->updateDownload(first,
                            [](DownloadRow& row) { row.outcome = DownloadOutcome::running; });
    session->removeDownloads({session->downloadIds().back()});
    // The file is read straight after close with no waiting. close has therefore already written
    // the session's current list, with the running row and the removal included.
    keeper.close();

    const auto kept = parseKeptDownloads(contents(keeper.file()));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->saveFolder, "/videos");
    ASSERT_EQ(kept->rows.size(), 1u);
    EXPECT_EQ(kept->rows[0].outcome, DownloadOutcome::running);
    EXPECT_EQ(kept->rows[0].service, "host:1");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2)
        << "only the list and its lock";

    // Read into a new session: the running row comes back as not done, numbered from 1,
    // and nothing starts.
    CourseSession next;
    next.restoreDownloads(kept->rows);
    ASSERT_EQ(next.downloads().size(), 1u);
    EXPECT_EQ(next.downloads()[0].outcome, DownloadOutcome::none);
    EXPECT_EQ(next.downloads()[0].number, 1);
    EXPECT_EQ(next.currentRow(), 0);
}

} // namespace
