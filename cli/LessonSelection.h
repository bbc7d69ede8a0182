#pragma once
// Which lessons of a course the command line asks for: "1-3,7,10-" names lessons 1, 2, 3,
// 7 and 10 up to the last. Lesson numbers are the ones the course lists, from 1.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LessonSelection final {
public:
    // Every lesson of the course.
    LessonSelection() = default;

    // Comma-separated items, each "N", "N-M" (N <= M) or "N-" (N up to the last lesson),
    // numbers from 1 without signs or blanks. Nothing, and `error` says why, for any
    // other text.
    static std::optional<LessonSelection> parse(std::string_view text, std::string& error);

    bool contains(int number) const;
    // Why the selection does not fit a course of `lessons` lessons (a number beyond the
    // course outside an open-ended item), or nothing when it does.
    std::optional<std::string> problemWith(int lessons) const;

private:
    struct Range {
        int first;
        std::optional<int> last; // nothing: up to the last lesson
    };
    bool all_ = true;
    std::vector<Range> ranges_;
};
