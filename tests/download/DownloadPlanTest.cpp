// The plan of a pass: which file each row writes under the naming choices, and what the
// pass does with each row, given what the folders hold. No engine, no threads.

#include "download/DownloadPlan.h"

#include "core/AddressCodec.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Converts UTF-8 literals to CP936, so row titles and expected file names compare byte for byte
// with what the plan produces.
std::string cp(const char* utf8) {
    return utf8ToCp936(utf8);
}

// Builds a lesson row of one fixed course, with number and lessonNumber both set to `number`;
// `titleCopy` marks a repeated title, as row 4 of `course` shows.
DownloadRow lessonRow(RowId id, int number, const char* title, const char* address,
                      int titleCopy = 1) {
    DownloadRow row;
    row.id = id;
    row.number = number;
    row.lessonNumber = number;
    row.title = cp(title);
    row.titleCopy = titleCopy;
    row.course = {"1455026", cp("程序设计"), 12};
    // A non-empty address is stored scrambled, the way a parse stores it. An empty one puts a
    // CP936 failure text in the cell instead, which leaves the row with no address to fetch.
    row.address = *address ? scrambleAddress(address, addressTagKey) : cp("解析失败");
    row.extension = ".mp4";
    return row;
}

// Folders by their name below the save folder; a folder not named holds nothing.
class Folders {
public:
    // Every name is listed in `names`, but only names added with `regular` true go into `regular`.
    // Passing false stands for a folder or link of that name.
    void add(const std::string& folder, const std::string& name, bool regular = true) {
        listings_[folder].names.insert(name);
        if (regular)
            listings_[folder].regular.insert(name);
    }
    // The returned lookup captures `this`, so this Folders object must outlive it. A folder never
    // added resolves to the one shared `empty_` listing.
    ListingOf lookup() const {
        return [this](const std::string& folder) -> const FolderListing& {
            const auto found = listings_.find(folder);
            return found != listings_.end() ? found->second : empty_;
        };
    }

private:
    std::map<std::string, FolderListing> listings_;
    FolderListing empty_;
};

// Rows 2 and 4 share a title, and row 4 is its second copy. Row 3 has no address.
const std::vector<DownloadRow> course = {
    lessonRow(1, 1, "课程介绍", "http://v.example/1.mp4"),
    lessonRow(2, 2, "习题讲解", "http://v.example/2.mp4"),
    lessonRow(3, 3, "没有视频", ""),
    lessonRow(4, 4, "习题讲解", "http://v.example/4.mp4", 2),
};

// Each case lists one expected RowFile per row of `course`, in order. Row 3, which has no address,
// gets an empty RowFile. The names end in the rows' ".mp4", not in the ".flv" given to the plan.
// Without numbering, row 4 becomes "习题讲解 (2).mp4". With numbering, the "04 " prefix already tells
// it apart, so no " (2)" is added.
TEST(DownloadPlan, NamesEachRowsFileUnderEveryNaming) {
    struct Case {
        FileNaming naming;
        std::vector<RowFile> files;
    };
    const std::string folder = cp("程序设计");
    const Case cases[] = {
        {{false, false},
         {{"", cp("课程介绍.mp4")}, {"", cp("习题讲解.mp4")}, {}, {"", cp("习题讲解 (2).mp4")}}},
        {{true, false},
         {{"", cp("01 课程介绍.mp4")},
          {"", cp("02 习题讲解.mp4")},
          {},
          {"", cp("04 习题讲解.mp4")}}},
        {{false, true},
         {{folder, cp("课程介绍.mp4")},
          {folder, cp("习题讲解.mp4")},
          {},
          {folder, cp("习题讲解 (2).mp4")}}},
    };
    for (const Case& c : cases) {
        const DownloadPlan plan(course, c.naming, ".flv");
        // A plan that grows row by row, as the list does while a parse goes on, names
        // the files as one made of the whole list.
        DownloadPlan grown({course.front()}, c.naming, ".flv");
        for (std::size_t i = 1; i < course.size(); ++i)
            grown.append(course[i]);
        for (std::size_t i = 0; i < course.size(); ++i) {
            // The streamed flags and index identify the failing naming and row.
            EXPECT_EQ(plan.fileOf(i), c.files[i])
                << c.naming.numbered << c.naming.courseFolder << i;
            EXPECT_EQ(grown.fileOf(i), c.files[i])
                << c.naming.numbered << c.naming.courseFolder << i;
        }
    }
}

// Each case overrides the row's outcome and address problem, and fills the folders with
// `inFolders`. It then expects a step kind and problem, and for fetch steps the file name and
// `ownFileInstead` name.
TEST(DownloadPlan, SaysWhatThePassDoesWithEachRow) {
    using Kind = RowStep::Kind;
    struct Case {
        const char* what;
        std::size_t index;
        DownloadOutcome outcome;
        AddressProblem addressProblem;
        std::vector<std::pair<std::string, std::string>> inFolders; // folder, name
        Kind kind;
        std::string file;
        DownloadProblem problem;
        std::string ownInstead;
    };
    const Case cases[] = {
        {"a row not yet done",
         0,
         DownloadOutcome::none,
         AddressProblem::none,
         {},
         Kind::fetch,
         cp("课程介绍.mp4"),
         DownloadProblem::none,
         ""},
        {"a failed row is tried again",
         0,
         DownloadOutcome::failed,
         AddressProblem::none,
         {},
         Kind::fetch,
         cp("课程介绍.mp4"),
         DownloadProblem::none,
         ""},
        {"a finished row",
         0,
         DownloadOutcome::finished,
         AddressProblem::none,
         {},
         Kind::done,
         "",
         DownloadProblem::none,
         ""},
        {"a row found complete",
         1,
         DownloadOutcome::existing,
         AddressProblem::none,
         {},
         Kind::done,
         "",
         DownloadProblem::none,
         ""},
        {"no address",
         2,
         DownloadOutcome::none,
         AddressProblem::noVideo,
         {},
         Kind::passOver,
         "",
         DownloadProblem::noAddress,
         ""},
        {"the address timed out",
         2,
         DownloadOutcome::none,
         AddressProblem::timedOut,
         {},
         Kind::passOver,
         "",
         DownloadProblem::addressTimedOut,
         ""},
        {"complete under the numbered naming",
         0,
         DownloadOutcome::none,
         AddressProblem::none,
         {{"", cp("01 课程介绍.mp4")}},
         Kind::fetch,
         cp("01 课程介绍.mp4"),
         DownloadProblem::none,
         cp("课程介绍.mp4")},
        {"a partial under another naming is not complete",
         0,
         DownloadOutcome::none,
         AddressProblem::none,
         {{"", cp("01 课程介绍.mp4")}, {"", cp("01 课程介绍.mp4.aria2")}},
         Kind::fetch,
         cp("课程介绍.mp4"),
         DownloadProblem::none,
         ""},
        {"its own file is there too",
         0,
         DownloadOutcome::none,
         AddressProblem::none,
         {{"", cp("01 课程介绍.mp4")}, {"", cp("课程介绍.mp4")}},
         Kind::fetch,
         cp("课程介绍.mp4"),
         DownloadProblem::none,
         ""},
        {"its own partial is there",
         0,
         DownloadOutcome::none,
         AddressProblem::none,
         {{"", cp("01 课程介绍.mp4")}, {"", cp("课程介绍.mp4.aria2")}},
         Kind::fetch,
         cp("课程介绍.mp4"),
         DownloadProblem::none,
         ""},
        {"complete in the course's folder",
         3,
         DownloadOutcome::none,
         AddressProblem::none,
         {{cp("程序设计"), cp("习题讲解 (2).mp4")}},
         Kind::fetch,
         cp("习题讲解 (2).mp4"),
         DownloadProblem::none,
         cp("习题讲解 (2).mp4")},
    };
    // Default naming, so each row's own file is the bare title, e.g. "课程介绍.mp4". A complete file
    // under the numbered name "01 课程介绍.mp4" becomes the fetch target, and the own name is reported
    // in `ownFileInstead`. This holds only when that file has no ".aria2" partial beside it and
    // the own file and own partial are both absent. Otherwise the step keeps the own name.
    const DownloadPlan plan(course, {}, ".mp4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folders folders;
        for (const auto& [folder, name] : c.inFolders)
            folders.add(folder, name);
        // A copy, so each case starts from the unmodified course row.
        DownloadRow row = course[c.index];
        row.outcome = c.outcome;
        row.addressProblem = c.addressProblem;
        const RowStep step = plan.stepFor(c.index, row, folders.lookup());
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.problem, c.problem);
        // Only fetch steps carry a file and address to check.
        if (c.kind != Kind::fetch)
            continue;
        EXPECT_EQ(step.file.name, c.file);
        // The step holds the plain address recovered from the row's scrambled cell.
        EXPECT_EQ(step.address, videoAddressOfCell(course[c.index].address));
        EXPECT_EQ(step.ownFileInstead ? step.ownFileInstead->name : "", c.ownInstead);
    }
}

// A folder or link under another naming is no complete file.
TEST(DownloadPlan, OnlyARegularFileCountsAsCompleteUnderAnotherNaming) {
    // Named but not regular, so the numbered name must not be taken as a complete file. The step
    // keeps the row's own name and reports no `ownFileInstead`.
    Folders folders;
    folders.add("", cp("01 课程介绍.mp4"), false);
    const DownloadPlan plan(course, {}, ".mp4");
    const RowStep step = plan.stepFor(0, course[0], folders.lookup());
    EXPECT_EQ(step.file.name, cp("课程介绍.mp4"));
    EXPECT_FALSE(step.ownFileInstead);
}

} // namespace
