/*
 * Parses a lesson list into ranges and answers membership and fit questions about it. parse()
 * splits the text at commas. Each item gets a first number and, after a dash, an optional closing
 * number, where an empty end means up to the last lesson. contains() accepts a number that falls
 * in any range. problemWith() compares the closed ends with the course's lesson count. A
 * default-constructed selection holds no ranges and contains every lesson.
 */
#include "cli/LessonSelection.h"

#include "cli/Language.h"

#include <charconv>

namespace {

// Far beyond any course, small enough that no sum or comparison overflows.
constexpr int largestNumber = 1000000;

// The digits-only check rejects signs, since from_chars would accept a leading '-'. The end check
// rejects trailing bytes, and the bounds reject "0" and "1000001".
std::optional<int> lessonNumber(std::string_view digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int number = 0;
    const auto [end, failed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (failed != std::errc() || end != digits.data() + digits.size() || number < 1 ||
        number > largestNumber)
        return std::nullopt;
    return number;
}

} // namespace

std::optional<LessonSelection> LessonSelection::parse(std::string_view text, std::string& error) {
    LessonSelection selection;
    // A parsed selection names only its ranges, even when it has a single item.
    selection.all_ = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // Without a comma the item runs to the end. An empty text, "1," and "1,,2" each yield an
        // empty item, which is reported as an error.
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::string quoted = "\"" + std::string(item) + "\"";
        const std::string notANumber =
            filled(_("not a lesson number or range from 1 up to {1}: {2}"),
                   {std::to_string(largestNumber), quoted});
        const std::size_t dash = item.find('-');
        // With no dash, substr(0, npos) takes the whole item. A second dash lands in the rest and
        // fails there: "1-2-3" leaves "2-3".
        const auto first = lessonNumber(item.substr(0, dash));
        if (!first) {
            error = item.empty() ? _("an empty item in the lesson list") : notANumber;
            return std::nullopt;
        }
        Range range{*first, *first};
        if (dash != std::string_view::npos) {
            const std::string_view rest = item.substr(dash + 1);
            // An empty rest is the open end of "N-".
            range.last = rest.empty() ? std::nullopt : lessonNumber(rest);
            if (!rest.empty() && !range.last) {
                error = notANumber;
                return std::nullopt;
            }
            // "5-3" is rejected, while "3-3" is kept as a one-lesson range.
            if (range.last && *range.last < range.first) {
                error = filled(_("a range that runs backwards: {1}"), {quoted});
                return std::nullopt;
            }
        }
        // Duplicates and overlaps are kept as given, since contains() needs only one match.
        selection.ranges_.push_back(range);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return selection;
}

bool LessonSelection::contains(int number) const {
    if (all_)
        return true;
    for (const Range& range : ranges_) {
        if (number >= range.first && (!range.last || number <= *range.last))
            return true;
    }
    return false;
}

// Only closed ends are checked. "7" on a 5-lesson course is a problem, but "10-" is not, and it
// then matches no lesson. A closed range's first number needs no check because first <= last.
std::optional<std::string> LessonSelection::problemWith(int lessons) const {
    for (const Range& range : ranges_) {
        if (range.last && *range.last > lessons) {
            return filled(lessons == 1 ? _("lesson {1} asked for, but the course has {2} lesson")
                                       : _("lesson {1} asked for, but the course has {2} lessons"),
                          {std::to_string(*range.last), std::to_string(lessons)});
        }
    }
    return std::nullopt;
}
