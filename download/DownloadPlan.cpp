/*
 * Each row is named under all four namings at once, so a pass can find a file that another naming
 * choice left behind. Rows are appended in list order, and `rows_`, `addresses_` and each `files_`
 * column share one index, the row's place in the list. `stepFor` is asked once per row, with a
 * listing callback, and chooses done, pass over or fetch; a fetch may point at a complete file
 * under another naming, with the row's own file kept as the fallback.
 */
#include "download/DownloadPlan.h"

#include "core/AddressCodec.h"
#include "download/FileNames.h"

#include <algorithm>
#include <iterator>

namespace {

// Each entry's index is its column in `namers_` and `files_`, so this table needs `namingCount`
// entries.
constexpr FileNaming everyNaming[] = {{false, false}, {true, false}, {false, true}, {true, true}};

} // namespace

bool isDone(const DownloadRow& row) {
    return row.outcome == DownloadOutcome::finished || row.outcome == DownloadOutcome::existing;
}

DownloadPlan::DownloadPlan(const std::vector<DownloadRow>& rows, FileNaming naming,
                           const std::string& fallbackExtension)
    : naming_(naming), fallbackExtension_(fallbackExtension) {
    // The plan's naming's position in `everyNaming`; `fileOf` reads the column `files_[own_]`.
    own_ =
        static_cast<std::size_t>(std::find(std::begin(everyNaming), std::end(everyNaming), naming) -
                                 std::begin(everyNaming));
    for (const DownloadRow& row : rows)
        append(row);
}

void DownloadPlan::append(const DownloadRow& row) {
    rows_.push_back(row.id);
    // A row without an address could never be downloaded.
    addresses_.push_back(videoAddressOfCell(row.address));
    const bool producesFile = !addresses_.back().empty();
    // Every namer sees every row in list order, so a row's unique name depends on the rows
    // appended before it.
    for (std::size_t n = 0; n < namingCount; ++n) {
        const FileNaming naming = everyNaming[n];
        const NamedFile named(
            row.title, row.extension.empty() ? fallbackExtension_ : row.extension, producesFile,
            row.titleCopy,
            naming.numbered ? lessonNumberPrefix(row.lessonNumber, row.course.lessons)
                            : std::string(),
            naming.courseFolder ? courseFolderName(row.course.title, row.course.id)
                                : std::string());
        std::string name = namers_[n].nameOf(named);
        // When no name comes back, the folder is dropped too, so the entry stays empty and other
        // namings' checks skip it.
        files_[n].push_back({name.empty() ? std::string() : named.folder, std::move(name)});
    }
}

RowStep DownloadPlan::stepFor(std::size_t index, const DownloadRow& row,
                              const ListingOf& listing) const {
    RowStep step;
    if (isDone(row))
        return step;
    if (addresses_[index].empty()) {
        step.kind = RowStep::Kind::passOver;
        step.problem = row.addressProblem == AddressProblem::timedOut
                           ? DownloadProblem::addressTimedOut
                           : DownloadProblem::noAddress;
        return step;
    }
    step.kind = RowStep::Kind::fetch;
    step.address = addresses_[index];
    if (const std::optional<RowFile> instead = completeUnderAnotherNaming(index, listing)) {
        step.file = *instead;
        step.ownFileInstead = fileOf(index);
    } else {
        step.file = fileOf(index);
    }
    return step;
}

std::optional<RowFile> DownloadPlan::completeUnderAnotherNaming(std::size_t index,
                                                                const ListingOf& listing) const {
    const RowFile& own = files_[own_][index];
    const FolderListing& ownFolder = listing(own.folder);
    // Anything under the own name, even a partial file with its control file, keeps the row on its
    // own file, which the engine continues.
    if (ownFolder.names.contains(own.name) ||
        ownFolder.names.contains(own.name + controlFileSuffix))
        return std::nullopt;
    for (std::size_t n = 0; n < namingCount; ++n) {
        const RowFile& other = files_[n][index];
        // A naming that yields the same file as the own one has nothing else to offer.
        if (n == own_ || other.name.empty() || other == own)
            continue;
        const FolderListing& folder = listing(other.folder);
        // Only a regular file with no control file beside it counts as complete.
        if (folder.regular.contains(other.name) &&
            !folder.names.contains(other.name + controlFileSuffix))
            return other;
    }
    return std::nullopt;
}
