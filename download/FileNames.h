#pragma once
// The names the downloaded files get in the save folder (code page 936 texts).

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The file name of a lesson: `prefix`, then the title with "/" replaced by "／" and
// control characters by "_", a leading "." replaced by "_" (no hidden files; an empty
// title becomes "_"), shortened at a character boundary when the name would be too long
// for the file system, then " (copy)" when `copy` is 2 or more, then the extension.
std::string lessonFileName(std::string_view title, std::string_view extension, int copy = 1,
                           std::string_view prefix = {});

// Numbered names begin with the lesson's number, zero-padded to the width of the course's
// last number and to two digits at least, and a blank: "01 ", "001 " in a course of 300.
std::string lessonNumberPrefix(int number, int lastNumber);

// The folder a course's files go into when every course has one: its title made safe
// like a file name, or its id when the title is empty.
std::string courseFolderName(std::string_view courseTitle, std::string_view courseId);

struct NamedFile {
    NamedFile(std::string title, std::string extension, bool producesFile, int titleCopy = 1,
              std::string prefix = {}, std::string folder = {})
        : title(std::move(title)), extension(std::move(extension)), producesFile(producesFile),
          titleCopy(titleCopy), prefix(std::move(prefix)), folder(std::move(folder)) {}

    std::string title;
    std::string extension;
    bool producesFile; // false: the row gets no file and claims no name
    // Which lesson of its course with this title it is: 2 and up give " (2)", ... from
    // the start, so a lesson keeps its name whichever others are downloaded with it.
    int titleCopy = 1;
    // With numbered names, the prefix; the number tells lessons of one title apart, so
    // `titleCopy` adds nothing then.
    std::string prefix;
    // The folder below the save folder the file goes into; empty for the save folder.
    std::string folder;
};

// Names rows one after the other, in list order, each unique within its folder among the
// rows named before it: the name with the row's own copy number, and when an earlier row
// already uses it the next free " (n)" before the extension. A row that produces no file
// gets an empty name. A row's name depends only on the rows before it, so a list that
// grows at its end keeps its names.
class UniqueFileNamer {
public:
    std::string nameOf(const NamedFile& row);

private:
    // Folder and name, with a "/" between: no name holds one.
    std::unordered_set<std::string> used_;
};

// One name per row, as UniqueFileNamer gives them.
std::vector<std::string> uniqueFileNames(const std::vector<NamedFile>& rows);
