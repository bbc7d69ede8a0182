#pragma once
// The names the downloaded files get in the save folder (code page 936 texts).

#include <string>
#include <string_view>
#include <vector>

// The file name of a lesson: the title with "/" replaced by "／" and control characters
// by "_", a leading "." replaced by "_" (no hidden files; an empty title becomes "_"),
// shortened at a character boundary when the name would be too long for the file
// system, then " (copy)" when `copy` is 2 or more, then the extension.
std::string lessonFileName(std::string_view title, std::string_view extension, int copy = 1);

struct NamedFile {
    std::string title;
    std::string extension;
    bool producesFile; // false: the row gets no file and claims no name
    // Which lesson of its course with this title it is: 2 and up give " (2)", ... from
    // the start, so a lesson keeps its name whichever others are downloaded with it.
    int titleCopy = 1;
};

// One name per row, in list order, unique within the list: the name with the row's own
// copy number, and when an earlier row already uses it the next free " (n)" before the
// extension. Rows that produce no file get an empty name.
std::vector<std::string> uniqueFileNames(const std::vector<NamedFile>& rows);
