// The files the engine keeps beside a download: aria2's control file as the engine reads
// it, the engine's record of a partial file, which is the writer lock, and the listing
// of the save folder.

#include "engine/ControlFile.h"
#include "engine/FileClaim.h"
#include "engine/FolderListing.h"
#include "engine/PartialFiles.h"
#include "engine/WriterLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

void appendNumber(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A control file as aria2 writes it for a plain download of `total` bytes in pieces of
// `piece` bytes, with the pieces of `finished` done and one piece in flight, whose
// blocks are marked by each byte of `inFlight` (every eighth by default; none with '\0').
std::string controlFile(std::uint64_t piece, std::uint64_t total, const std::string& finished,
                        char inFlight = '\x80') {
    std::string out;
    appendNumber(out, 1, 2); // version
    appendNumber(out, 0, 4); // extension
    appendNumber(out, 0, 4); // info hash length
    appendNumber(out, piece, 4);
    appendNumber(out, total, 8);
    appendNumber(out, 0, 8); // upload length
    appendNumber(out, finished.size(), 4);
    out += finished;
    appendNumber(out, 1, 4);     // pieces in flight
    appendNumber(out, 0, 4);     // its index
    appendNumber(out, piece, 4); // its length
    const std::uint64_t blocks = (piece + 16383) / 16384;
    appendNumber(out, (blocks + 7) / 8, 4);
    out += std::string((blocks + 7) / 8, inFlight);
    return out;
}

TEST(ControlFile, ASoundOneGivesItsLengthsAndFinishedBytes) {
    constexpr std::uint64_t mib = 1 << 20;
    // Five pieces, the last of 5 bytes; pieces 1, 2 and the last are done.
    const auto facts = readControlFile(controlFile(mib, 4 * mib + 5, std::string(1, '\x68')));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->pieceLength, static_cast<std::int64_t>(mib));
    EXPECT_EQ(facts->totalLength, static_cast<std::int64_t>(4 * mib + 5));
    EXPECT_EQ(facts->finishedBytes, static_cast<std::int64_t>(2 * mib + 5));
    EXPECT_EQ(facts->writtenEnd, static_cast<std::int64_t>(4 * mib + 5));
    // No piece finished: the piece in flight, the first, has every eighth block, up to
    // block 56 of its 64.
    const auto early = readControlFile(controlFile(mib, 4 * mib + 5, std::string(1, '\0')));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->finishedBytes, 0);
    EXPECT_EQ(early->writtenEnd, 57 * 16384);
}

TEST(ControlFile, AnythingAria2WouldRefuseOrMisreadIsNotSound) {
    constexpr std::uint64_t mib = 1 << 20;
    const std::string sound = controlFile(mib, 4 * mib, std::string(1, '\xF0'));
    ASSERT_TRUE(readControlFile(sound));
    std::string torrent = sound;
    torrent[5] = 1;
    std::string oldVersion = sound;
    oldVersion[1] = 0;
    std::string noPieceLength = sound;
    noPieceLength.replace(10, 4, std::string(4, '\0'));
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut to half", sound.substr(0, sound.size() / 2)},
        {"one byte short", sound.substr(0, sound.size() - 1)},
        {"trailing bytes", sound + "x"},
        {"garbage", std::string(200, '\x5A')},
        {"a torrent's", torrent},
        {"version 0", oldVersion},
        {"no piece length", noPieceLength},
        {"a bitfield of the wrong length", controlFile(mib, 4 * mib, std::string(2, '\xF0'))},
        {"no length", controlFile(mib, 0, "")},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(readControlFile(c.bytes)) << c.what;
}

TEST(PartialFiles, TheSourceIsTheAddressWithoutItsQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h:1/v/1_hd.mp4?sign=abc&t=1", "http://h:1/v/1_hd.mp4"},
        {"HTTP://h/v.mp4#part", "http://h/v.mp4"},
        {"http://h/v.mp4", "http://h/v.mp4"},
    };
    for (auto [url, source] : cases)
        EXPECT_EQ(sourceOf(url), source) << url;
    EXPECT_NE(sourceOf("http://h/1_hd.mp4"), sourceOf("http://h/1_sd.mp4"));
}

class EngineSideFiles : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        file_ = (folder_ / "video.mp4").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
    std::string file_;
};

TEST_F(EngineSideFiles, ARecordIsReadBackWholeOrNotAtAll) {
    const std::string control("\0\1binary\n\r\0", 11);
    ASSERT_EQ(writePartialRecord(file_, {"http://h/v.mp4", control}), WriteOutcome::written);
    const auto record = readPartialRecord(file_);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->source, "http://h/v.mp4");
    EXPECT_EQ(record->controlCopy, control);
    EXPECT_FALSE(fs::exists(file_ + ".aria2.tmp"));

    const std::string written = [&] {
        std::ifstream in(file_ + ".aria2.rec", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{5}, written.size() / 2, written.size() - 1}) {
        std::ofstream(file_ + ".aria2.rec", std::ios::binary | std::ios::trunc)
            << written.substr(0, cut);
        EXPECT_FALSE(readPartialRecord(file_)) << cut;
    }
    fs::remove(file_ + ".aria2.rec");
    EXPECT_FALSE(readPartialRecord(file_));
}

// A link at the temporary name is replaced, never written through.
TEST_F(EngineSideFiles, AFileIsWrittenBesideAndRenamedOverTheOldOne) {
    const fs::path outside = folder_ / "outside";
    fs::create_symlink(outside, file_ + ".aria2.tmp");
    std::ofstream(file_ + ".aria2") << "old";
    EXPECT_EQ(replaceFile(file_ + ".aria2", file_ + ".aria2.tmp", "new"), WriteOutcome::written);
    EXPECT_EQ(readSmallFile(file_ + ".aria2", 100), "new");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file_ + ".aria2.tmp")));
    EXPECT_FALSE(readSmallFile(file_ + ".aria2", 2)); // larger than the limit
}

// aria2 saves its control file on a clock of its own, the first time before any byte has
// come. The copy kept in the record is taken at most once a second, but never of a save
// that records nothing written: on a disk about to fill up, the next copy may find no
// room, and the file would then start over on the next run instead of continuing.
TEST_F(EngineSideFiles, TheControlCopyKeepsOnlyASaveThatRecordsBytes) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t mib = 1 << 20;
    const auto copyInRecord = [&] {
        const auto record = readPartialRecord(file_);
        return record ? record->controlCopy : std::string("no record");
    };
    const auto save = [&](const std::string& control) {
        std::ofstream(file_ + ".aria2", std::ios::binary | std::ios::trunc) << control;
    };
    FileClaim claim;
    claim.beginAddition("http://h/v.mp4");
    ASSERT_EQ(claim.claim(file_, nullptr).outcome, FileClaim::Outcome::fetch);
    const auto start = FileClaim::Clock::now();
    claim.startKeepClock(start);

    const std::string nothingYet = controlFile(mib, 4 * mib, std::string(1, '\0'), '\0');
    const std::string someBlocks = controlFile(mib, 4 * mib, std::string(1, '\0'));
    const std::string onePiece = controlFile(mib, 4 * mib, std::string(1, '\x80'));
    save(nothingYet);
    claim.keepControlCopyIfDue(start + 1s);
    EXPECT_EQ(copyInRecord(), "");
    // aria2's next save comes some milliseconds later; it is taken within a tenth of a
    // second, not a second later.
    save(someBlocks);
    claim.keepControlCopyIfDue(start + 1s + 50ms);
    EXPECT_EQ(copyInRecord(), "");
    claim.keepControlCopyIfDue(start + 1s + 100ms);
    EXPECT_EQ(copyInRecord(), someBlocks);
    // Then once a second again.
    save(onePiece);
    claim.keepControlCopyIfDue(start + 2s);
    EXPECT_EQ(copyInRecord(), someBlocks);
    claim.keepControlCopyIfDue(start + 2s + 100ms);
    EXPECT_EQ(copyInRecord(), onePiece);
    claim.release();
}

// The record is the lock: one writer per file, a record that holds something stays for
// the next writer, and one that holds nothing goes with the lock.
TEST_F(EngineSideFiles, OneWriterPerFileByTheLockOfItsRecord) {
    const std::string record = file_ + ".aria2.rec";
    WriterLock first;
    ASSERT_EQ(first.take(file_), WriterLock::Outcome::held);
    EXPECT_TRUE(first.madeRecord());
    EXPECT_TRUE(fs::exists(record));
    WriterLock second;
    EXPECT_EQ(second.take(file_), WriterLock::Outcome::takenByOther);
    EXPECT_FALSE(second.held());
    WriterLock other;
    EXPECT_EQ(other.take((folder_ / "other.mp4").string()), WriterLock::Outcome::held);
    other.release();
    EXPECT_FALSE(fs::exists(folder_ / "other.mp4.aria2.rec")); // it held nothing

    // Written in place, then replaced whole: the lock goes along with the name.
    ASSERT_EQ(first.write("source"), WriteOutcome::written);
    ASSERT_EQ(first.replace("source and copy"), WriteOutcome::written);
    EXPECT_EQ(readSmallFile(record, 100), "source and copy");
    EXPECT_EQ(first.read(100), "source and copy");
    EXPECT_FALSE(fs::exists(file_ + ".aria2.tmp"));
    EXPECT_EQ(second.take(file_), WriterLock::Outcome::takenByOther);

    // Let go of, the record stays for the next writer, who finds it (a partial's, or
    // one a killed process left) rather than making one.
    first.release();
    ASSERT_EQ(second.take(file_), WriterLock::Outcome::held);
    EXPECT_FALSE(second.madeRecord());
    EXPECT_EQ(second.read(100), "source and copy");
    ASSERT_EQ(second.write("anew"), WriteOutcome::written);
    EXPECT_EQ(readSmallFile(record, 100), "anew");
    second.removeRecord();
    EXPECT_FALSE(fs::exists(record));
    second.release();
    EXPECT_FALSE(fs::exists(record));
}

// An earlier version locked "<name>.aria2.lock" and left its record unlocked: while it
// writes, the file is not taken; a lock file it left behind is cleared.
TEST_F(EngineSideFiles, AFileAnEarlierVersionIsWritingIsNotTaken) {
    const std::string oldLock = file_ + ".aria2.lock";
    std::ofstream(file_ + ".aria2.rec") << "an earlier version's record";
    const int earlier = ::open(oldLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(earlier, 0);
    ASSERT_EQ(::flock(earlier, LOCK_EX | LOCK_NB), 0);
    WriterLock lock;
    EXPECT_EQ(lock.take(file_), WriterLock::Outcome::takenByOther);
    ::close(earlier); // the earlier version was killed: its lock file stays
    ASSERT_EQ(lock.take(file_), WriterLock::Outcome::held);
    EXPECT_FALSE(fs::exists(oldLock));
    // A new file is made without a look for it.
    WriterLock fresh;
    std::ofstream(folder_ / "new.mp4.aria2.lock") << "";
    EXPECT_EQ(fresh.take((folder_ / "new.mp4").string()), WriterLock::Outcome::held);
    EXPECT_TRUE(fresh.madeRecord());
}

TEST_F(EngineSideFiles, NothingIsWrittenThroughAFolderOrALinkInTheRecordsPlace) {
    WriterLock lock;
    const std::string blocked = (folder_ / "blocked.mp4").string();
    fs::create_directory(blocked + ".aria2.rec");
    EXPECT_EQ(lock.take(blocked), WriterLock::Outcome::notAFile);
    const std::string linked = (folder_ / "linked.mp4").string();
    fs::create_symlink(folder_ / "elsewhere", linked + ".aria2.rec");
    EXPECT_EQ(lock.take(linked), WriterLock::Outcome::notAFile);
    EXPECT_FALSE(fs::exists(folder_ / "elsewhere"));
    EXPECT_EQ(lock.take((folder_ / "gone" / "v.mp4").string()), WriterLock::Outcome::noFolder);

    // A link at the temporary name is replaced, never written through.
    ASSERT_EQ(lock.take(file_), WriterLock::Outcome::held);
    fs::create_symlink(folder_ / "outside", file_ + ".aria2.tmp");
    EXPECT_EQ(lock.replace("record"), WriteOutcome::written);
    EXPECT_FALSE(fs::exists(folder_ / "outside"));
    EXPECT_EQ(readSmallFile(file_ + ".aria2.rec", 100), "record");
}

// The listing answers for the names it read, and for the ones the engine noted since;
// a name that may have changed, a listing of a folder that could not be read and one
// left unused for a while are not relied on.
TEST_F(EngineSideFiles, AFolderListingKnowsWhatItReadAndWhatWasNoted) {
    using Entry = FolderListing::Entry;
    std::ofstream(folder_ / "there.mp4") << "x";
    const auto now = FolderListing::Clock::now();
    FolderListing listing(folder_.string());
    ASSERT_TRUE(listing.read(now));
    std::ofstream(folder_ / "later.mp4") << "x"; // not seen until the next reading
    listing.notePresent("made.mp4");
    listing.noteUnknown("there.mp4.aria2");
    listing.noteAbsent("gone.mp4");
    const std::pair<const char*, Entry> cases[] = {
        {"there.mp4", Entry::present}, {"later.mp4", Entry::absent},
        {"made.mp4", Entry::present},  {"there.mp4.aria2", Entry::unknown},
        {"gone.mp4", Entry::absent},   {"video.mp4", Entry::absent},
    };
    for (const auto& [name, entry] : cases)
        EXPECT_EQ(listing.entry(name), entry) << name;
    EXPECT_TRUE(listing.current(now + std::chrono::milliseconds(900)));
    EXPECT_FALSE(listing.current(now + std::chrono::seconds(2)));

    // A missing folder is made; one that cannot be made leaves nothing known.
    FolderListing made((folder_ / "new" / "deeper").string());
    EXPECT_TRUE(made.read(now));
    EXPECT_TRUE(fs::is_directory(folder_ / "new" / "deeper"));
    FolderListing blocked((folder_ / "there.mp4" / "sub").string());
    EXPECT_FALSE(blocked.read(now));
    EXPECT_EQ(blocked.entry("anything"), Entry::unknown);

    SaveFolders folders;
    FolderListing* const one = folders.listingOf(folder_.string(), now);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(folders.listingOf(folder_.string() + "/", now), one);
    EXPECT_EQ(one->entry("later.mp4"), Entry::present);
}

} // namespace
