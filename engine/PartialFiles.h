#pragma once
// The files the engine keeps beside a file it has begun, and how it writes them.
//
//   <name>.aria2        aria2's control file: which pieces of the file are there
//   <name>.aria2__temp  aria2 writes the control file here first, then renames it
//   <name>.aria2.rec    the engine's record of the partial file: the address its bytes
//                       come from and the last sound copy of the control file; locked
//                       while a transfer of the engine may write the file (WriterLock.h)
//   <name>.aria2.tmp    the engine writes a record that is relied on (or a control file
//                       it puts back) here first, then renames it
//
// A record that something relies on is written to the temporary name first and renamed
// over the real one only once it is whole, so that a full disk or a crash leaves the old
// file or the new one, never a part of either. The first record of a file, which only
// names its source, is written in place: a crash in the middle leaves one that cannot be
// read, and the file (a few bytes at most, then) starts over. The records are not
// flushed to the disk: a record lost in a power cut only makes the file start over.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace partialFiles {
inline constexpr std::string_view control = ".aria2";
inline constexpr std::string_view controlTemp = ".aria2__temp";
inline constexpr std::string_view record = ".aria2.rec";
inline constexpr std::string_view recordTemp = ".aria2.tmp";
// The longest of the suffixes: a file name must leave room for it.
inline constexpr std::size_t longestSuffix = controlTemp.size();
} // namespace partialFiles

inline std::string sideFile(const std::string& file, std::string_view suffix) {
    return file + std::string(suffix);
}

// The name of the file at `path`, without its folder.
inline std::string fileNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a file's bytes come from: the address without its query or fragment (which may
// carry a signature that changes each time the address is handed out) and with its
// scheme in lower case.
std::string sourceOf(std::string_view url);

struct PartialRecord {
    std::string source;
    std::string controlCopy; // a sound control file of the partial, or empty
};

// A record is never larger than this (a control file beside a file of a terabyte is
// far smaller).
inline constexpr std::size_t largestRecord = 64 << 20;

// Nothing when the bytes are not a whole record.
std::optional<PartialRecord> parsePartialRecord(std::string_view bytes);
std::string formatPartialRecord(const PartialRecord& record);

// Nothing when the record is missing, unreadable or not whole.
std::optional<PartialRecord> readPartialRecord(const std::string& file);

// How writing a file ended.
enum class WriteOutcome { written, diskFull, failed };

WriteOutcome writePartialRecord(const std::string& file, const PartialRecord& record);
// Writes `bytes` as the file at `path` by way of `temp`.
WriteOutcome replaceFile(const std::string& path, const std::string& temp, std::string_view bytes);

// The whole file, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

// Removes the file or link at `path`; true when nothing is there afterwards (false for a
// folder, which is never removed).
bool removeFileAt(const std::string& path);
