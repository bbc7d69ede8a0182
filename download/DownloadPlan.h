#pragma once
// Which file each row of the download list writes, and what a pass does with it: the
// plan is worked out from the rows, the naming choices and what the folders hold, and
// nothing else. It has no engine and no threads; the pass runner (DownloadController)
// asks it once per row it comes to. Texts are code page 936.

#include "core/SessionTypes.h"
#include "download/FileNames.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// Where a row's file goes: a folder below the save folder (empty: the save folder itself)
// and a name.
struct RowFile {
    std::string folder;
    std::string name;

    bool operator==(const RowFile&) const = default;
};

// What a folder holds, as the pass found it.
struct FolderListing {
    std::unordered_set<std::string> names;   // every entry
    std::unordered_set<std::string> regular; // the names of regular files
};

// The listing of a folder below the save folder (empty: the save folder itself).
using ListingOf = std::function<const FolderListing&(const std::string& folder)>;

// A row downloaded, or found complete in the folder: no pass fetches it again.
bool isDone(const DownloadRow& row);

// What a pass does with one row.
struct RowStep {
    enum class Kind {
        done,     // finished or found complete in an earlier pass: nothing to do
        passOver, // it cannot be downloaded: `problem` says why
        fetch,    // hand `file` to the engine, from `address`
    };
    Kind kind = Kind::done;
    DownloadProblem problem = DownloadProblem::none;
    std::string address;
    RowFile file;
    // `file` is the row's complete file under another naming; should it turn out to be
    // another video, the row's own file (this one) is fetched after all.
    std::optional<RowFile> ownFileInstead;
};

class DownloadPlan {
public:
    DownloadPlan() = default;
    // The files of `rows` under `naming`, unique within the list; a row without an
    // extension (its address came later) takes `fallbackExtension`.
    DownloadPlan(const std::vector<DownloadRow>& rows, FileNaming naming,
                 const std::string& fallbackExtension);

    // Plans one more row at the end of the list; the rows planned keep their files.
    void append(const DownloadRow& row);
    const std::vector<RowId>& rows() const { return rows_; }
    FileNaming naming() const { return naming_; }

    // The row's own file under the plan's naming; empty for a row without an address.
    const RowFile& fileOf(std::size_t index) const { return files_[own_][index]; }
    // The unscrambled video address of the row as it was planned; empty when it has none.
    const std::string& addressOf(std::size_t index) const { return addresses_[index]; }
    // A fresh address of the row's video, after the server refused the one it had: the
    // row's files stay as they were planned.
    void takeFreshAddress(std::size_t index, std::string address) {
        addresses_[index] = std::move(address);
    }

    // What to do with the row at `index`, as it stands now (`row`), given what the folders
    // hold: a lesson whose complete file (no control file beside it) stands under another
    // naming while nothing stands under its own is not fetched again; the engine only
    // compares that file's length with the server's.
    RowStep stepFor(std::size_t index, const DownloadRow& row, const ListingOf& listing) const;

private:
    std::optional<RowFile> completeUnderAnotherNaming(std::size_t index,
                                                      const ListingOf& listing) const;

    static constexpr std::size_t namingCount = 4;

    std::vector<RowId> rows_;
    FileNaming naming_;
    std::string fallbackExtension_;
    std::vector<std::string> addresses_;
    // Each row's file under every naming (the plan's own among them), named as the list
    // grows.
    std::array<UniqueFileNamer, namingCount> namers_;
    std::array<std::vector<RowFile>, namingCount> files_;
    std::size_t own_ = 0; // the plan's naming in `files_`
};

// The engine's control file beside an unfinished file.
inline const std::string controlFileSuffix = ".aria2";
