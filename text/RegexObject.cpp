#define PCRE2_CODE_UNIT_WIDTH 16
#include "text/RegexObject.h"

#include "text/Codepage.h"
#include "text/CodepageMapped.h"
#include "text/Text.h"

#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

namespace {

// Bounds on the work of one search, so that a pathological subject ends as "no match" in
// bounded time instead of hanging the worker that runs it. A lazy ".*?" costs about one
// step per character it crosses, so the bound grows with the subject: a long but honest
// reply is searched to its end, and a pathological one stops in time proportional to its
// length.
constexpr std::uint32_t minimumMatchLimit = 10'000'000;
constexpr std::uint32_t matchStepsPerUnit = 16;
constexpr std::uint32_t depthLimit = 100'000;
constexpr std::size_t jitStackStart = 32 * 1024;
constexpr std::size_t jitStackMax = 4 * 1024 * 1024;

std::uint32_t matchLimitFor(std::size_t subjectLength) {
    const std::uint64_t limit = std::max<std::uint64_t>(
        minimumMatchLimit, std::uint64_t{matchStepsPerUnit} * subjectLength);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX));
}

PCRE2_SPTR16 unitsOf(const std::u16string& text) {
    return reinterpret_cast<PCRE2_SPTR16>(text.data());
}

struct CodeDeleter {
    void operator()(pcre2_code_16* code) const { pcre2_code_free_16(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data_16* data) const { pcre2_match_data_free_16(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context_16* context) const { pcre2_match_context_free_16(context); }
};
struct CompileContextDeleter {
    void operator()(pcre2_compile_context_16* context) const {
        pcre2_compile_context_free_16(context);
    }
};
struct JitStackDeleter {
    void operator()(pcre2_jit_stack_16* stack) const { pcre2_jit_stack_free_16(stack); }
};

std::uint32_t compileOptions(bool ignoreCase, bool multiline) {
    // "$" without Multiline matches only at the very end, as in the script languages.
    std::uint32_t options = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY;
    if (ignoreCase)
        options |= PCRE2_CASELESS;
    if (multiline)
        options |= PCRE2_MULTILINE;
    return options;
}

std::shared_ptr<pcre2_code_16> compilePattern(const std::u16string& pattern,
                                              std::uint32_t options) {
    std::unique_ptr<pcre2_compile_context_16, CompileContextDeleter> context(
        pcre2_compile_context_create_16(nullptr));
    if (!context)
        return nullptr;
    // A line feed is the only line break: "." matches everything else, "\r" included.
    pcre2_set_newline_16(context.get(), PCRE2_NEWLINE_LF);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code_16* code = pcre2_compile_16(unitsOf(pattern), pattern.size(), options, &errorCode,
                                           &errorOffset, context.get());
    if (!code)
        return nullptr;
    // Without the JIT (an unsupported machine) the interpreter runs the same pattern.
    pcre2_jit_compile_16(code, PCRE2_JIT_COMPLETE);
    return std::shared_ptr<pcre2_code_16>(code, CodeDeleter());
}

// Offsets are kept as 32-bit byte offsets; positions are reported as int, so a longer
// subject is one that matching runs past the limits on.
constexpr std::size_t maxSubjectBytes = INT_MAX;
constexpr std::uint32_t unset = UINT32_MAX;

} // namespace

struct RegexObject::State {
    // Compiled code of the last pattern, kept for the next run with the same pattern
    // and options (worker two runs one pattern over every row); shared by copies.
    std::shared_ptr<pcre2_code_16> code;
    std::u16string codePattern;
    std::uint32_t codeOptions = 0;

    bool compiled = false; // the last execute had a pattern that compiled
    std::string pattern;
    bool ignoreCase = true;
    std::string subject;
    int groups = 0;
    // For each match in turn, the offsets (begin, end) of the whole match and then of
    // each group: unit offsets in the UTF-16 subject while the run goes on, byte offsets
    // in `subject` after it; `unset` for a group that took no part. Only what the run
    // found is kept, never a table over the whole subject.
    std::vector<std::uint32_t> spans;

    struct Span {
        std::uint32_t begin;
        std::uint32_t end;
    };

    std::size_t spanWidth() const { return 2 * (static_cast<std::size_t>(groups) + 1); }
    std::size_t matchCount() const { return spans.size() / spanWidth(); }

    void clearResults() {
        // Swapped out, not cleared, so that a large subject's memory goes with it.
        compiled = false;
        std::string().swap(pattern);
        std::string().swap(subject);
        groups = 0;
        std::vector<std::uint32_t>().swap(spans);
    }

    std::optional<Span> span(int matchIndex, int groupIndex) const {
        if (matchIndex < 1 || static_cast<std::size_t>(matchIndex) > matchCount() ||
            groupIndex < 0 || groupIndex > groups)
            return std::nullopt;
        const std::size_t at = (static_cast<std::size_t>(matchIndex) - 1) * spanWidth() +
                               2 * static_cast<std::size_t>(groupIndex);
        if (spans[at] == unset)
            return std::nullopt;
        return Span{spans[at], spans[at + 1]};
    }

    std::string_view bytesOf(Span byteSpan) const {
        if (byteSpan.end <= byteSpan.begin)
            return {};
        return std::string_view(subject).substr(byteSpan.begin, byteSpan.end - byteSpan.begin);
    }

    bool runAll(const std::u16string& units, bool global);
    void unitsToBytes(std::string_view text);
    std::uint16_t characterToken(std::size_t at, std::size_t length) const;
    std::size_t firstOccurrence(std::size_t from, Span group) const;
};

bool RegexObject::State::runAll(const std::u16string& units, bool global) {
    std::unique_ptr<pcre2_match_data_16, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern_16(code.get(), nullptr));
    std::unique_ptr<pcre2_match_context_16, MatchContextDeleter> context(
        pcre2_match_context_create_16(nullptr));
    // One stack for every run on this thread: making it maps its whole size anew, which
    // costs more than a short subject's match.
    thread_local const std::unique_ptr<pcre2_jit_stack_16, JitStackDeleter> jitStack(
        pcre2_jit_stack_create_16(jitStackStart, jitStackMax, nullptr));
    if (!data || !context)
        return false;
    pcre2_set_match_limit_16(context.get(), matchLimitFor(units.size()));
    pcre2_set_depth_limit_16(context.get(), depthLimit);
    if (jitStack)
        pcre2_jit_stack_assign_16(context.get(), nullptr, jitStack.get());

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer_16(data.get());
    const std::size_t length = units.size();
    const PCRE2_SPTR16 subjectUnits = unitsOf(units);
    std::size_t start = 0;
    std::uint32_t flags = 0;
    while (start <= length) {
        const int rc = pcre2_match_16(code.get(), subjectUnits, length, start,
                                      flags | PCRE2_NO_UTF_CHECK, data.get(), context.get());
        if (rc == PCRE2_ERROR_NOMATCH && flags != 0) {
            // No non-empty match at the place of an empty one: step one character on.
            flags = 0;
            ++start;
            continue;
        }
        // No match, or a limit reached: the run ends with the matches found so far.
        if (rc < 0)
            break;
        // Places in `spans` are 32-bit numbers: a run that would need more ends here.
        if (spans.size() + spanWidth() > UINT32_MAX)
            break;
        for (int g = 0; g <= groups; ++g) {
            const bool took = g < rc && ovector[2 * g] != PCRE2_UNSET;
            spans.push_back(took ? static_cast<std::uint32_t>(ovector[2 * g]) : unset);
            spans.push_back(took ? static_cast<std::uint32_t>(ovector[2 * g + 1]) : unset);
        }
        if (!global)
            break;
        start = ovector[1];
        // After an empty match, look for a non-empty one at the same place first.
        flags = ovector[0] == ovector[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    return true;
}

// Turns the unit offsets in `spans` into byte offsets in `text`, the subject of the run,
// in one walk over the text: the offsets are visited in ascending order, each with its
// place in `spans`. Sorted match by match, they are already in order as a whole when the
// matches follow one another and their groups lie within them, as they do unless a
// pattern looks behind; only then is the whole list sorted.
void RegexObject::State::unitsToBytes(std::string_view text) {
    struct Entry {
        std::uint32_t unit;
        std::uint32_t place;
        bool operator<(const Entry& other) const { return unit < other.unit; }
    };
    std::vector<Entry> order;
    order.reserve(spans.size());
    const std::size_t width = spanWidth();
    for (std::size_t first = 0; first < spans.size(); first += width) {
        const std::size_t matchFirst = order.size();
        for (std::size_t k = first; k < first + width; ++k) {
            if (spans[k] != unset)
                order.push_back({spans[k], static_cast<std::uint32_t>(k)});
        }
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(matchFirst), order.end());
    }
    if (!std::is_sorted(order.begin(), order.end()))
        std::sort(order.begin(), order.end());
    Cp936UnitWalk walk(text);
    for (const Entry& entry : order)
        spans[entry.place] = static_cast<std::uint32_t>(walk.byteOffsetOf(entry.unit));
}

// The character of `length` bytes at `at` as one number: a single byte as itself (an
// ASCII capital in lower case when the run ignored case), a two-byte character as both
// bytes together, 0x8140 or more, so two characters give the same number exactly when
// they are the same character, letter case aside.
std::uint16_t RegexObject::State::characterToken(std::size_t at, std::size_t length) const {
    const auto first = static_cast<unsigned char>(subject[at]);
    if (length == 2)
        return static_cast<std::uint16_t>(first << 8 | static_cast<unsigned char>(subject[at + 1]));
    const bool capital = ignoreCase && first >= 'A' && first <= 'Z';
    return static_cast<std::uint16_t>(capital ? first + ('a' - 'A') : first);
}

std::size_t RegexObject::State::firstOccurrence(std::size_t from, Span group) const {
    // The first place at or after `from` where the group's characters stand, found by
    // Knuth-Morris-Pratt over whole characters: linear in the bytes crossed, so a long
    // group in a long match cannot make the search quadratic. The group's own place is an
    // occurrence, so the search ends there at the latest.
    if (group.begin < from || group.end <= group.begin)
        return group.begin;
    std::vector<std::uint16_t> sought;
    for (std::size_t at = group.begin; at < group.end;) {
        const std::size_t length = cp936CharacterLength(subject, at);
        sought.push_back(characterToken(at, length));
        at += length;
    }
    std::vector<std::uint32_t> fallback(sought.size(), 0);
    for (std::uint32_t k = 1, matched = 0; k < sought.size(); ++k) {
        while (matched > 0 && sought[k] != sought[matched])
            matched = fallback[matched - 1];
        if (sought[k] == sought[matched])
            ++matched;
        fallback[k] = matched;
    }
    std::size_t matched = 0;
    for (std::size_t at = from; at < group.end;) {
        const std::size_t length = cp936CharacterLength(subject, at);
        const std::uint16_t token = characterToken(at, length);
        at += length;
        while (matched > 0 && token != sought[matched])
            matched = fallback[matched - 1];
        if (token == sought[matched])
            ++matched;
        // Equal characters have equal lengths: the occurrence has the group's length.
        if (matched == sought.size())
            return at - (group.end - group.begin);
    }
    return group.begin;
}

RegexObject::RegexObject() : state_(std::make_unique<State>()) {}
RegexObject::~RegexObject() = default;
RegexObject::RegexObject(const RegexObject& other)
    : state_(std::make_unique<State>(*other.state_)) {}
RegexObject& RegexObject::operator=(const RegexObject& other) {
    if (this != &other)
        *state_ = *other.state_;
    return *this;
}

bool RegexObject::execute(std::string_view pattern, std::string_view subject, bool matchCase,
                          bool multiline, bool global, bool replaceQuotes) {
    State& s = *state_;
    s.clearResults();
    const std::string patternText =
        replaceQuotes ? replaceQuotePlaceholders(pattern) : std::string(pattern);
    const std::u16string patternUnits = cp936ToUtf16(patternText);
    const std::uint32_t options = compileOptions(!matchCase, multiline);
    if (!s.code || s.codePattern != patternUnits || s.codeOptions != options) {
        s.code = compilePattern(patternUnits, options);
        s.codePattern = patternUnits;
        s.codeOptions = options;
    }
    if (!s.code)
        return false;

    std::uint32_t captureCount = 0;
    pcre2_pattern_info_16(s.code.get(), PCRE2_INFO_CAPTURECOUNT, &captureCount);
    s.groups = static_cast<int>(captureCount);
    s.pattern = patternText;
    s.ignoreCase = !matchCase;
    if (subject.size() <= maxSubjectBytes) {
        // The UTF-16 form lives only while matching; the matches found are then mapped
        // back to byte offsets, before the subject is copied in.
        const bool ran = s.runAll(cp936ToUtf16(subject), global);
        if (!ran) {
            s.clearResults();
            return false;
        }
        s.unitsToBytes(subject);
    }
    s.subject = std::string(subject);
    s.compiled = true;
    return true;
}

std::string RegexObject::patternText() const {
    return state_->pattern;
}

std::string RegexObject::replace(std::string_view replacement) const {
    const State& s = *state_;
    if (!s.compiled)
        return {};
    std::string result;
    result.reserve(s.subject.size());
    std::size_t copied = 0; // byte offset in the subject up to which the result is made
    for (std::size_t m = 1; m <= s.matchCount(); ++m) {
        const State::Span whole = *s.span(static_cast<int>(m), 0);
        if (whole.begin > copied)
            result.append(s.subject, copied, whole.begin - copied);
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const char c = replacement[i];
            const char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
            if (c == '$' && next == '$') {
                result += '$';
                ++i;
            } else if (c == '$' && next == '&') {
                result.append(s.bytesOf(whole));
                ++i;
            } else if (c == '$' && next >= '1' && next <= '9' && next - '0' <= s.groups) {
                if (const auto group = s.span(static_cast<int>(m), next - '0'))
                    result.append(s.bytesOf(*group));
                ++i;
            } else {
                result += c;
            }
        }
        copied = std::max<std::size_t>(copied, whole.end);
    }
    result.append(s.subject, copied);
    return result;
}

int RegexObject::matchCount() const {
    return static_cast<int>(state_->matchCount());
}

std::string RegexObject::matchText(int matchIndex, int* position) const {
    const State& s = *state_;
    const auto whole = s.span(matchIndex, 0);
    std::string text = whole ? std::string(s.bytesOf(*whole)) : std::string();
    // An empty text is found at the subject's first byte: position 0.
    if (position)
        *position = text.empty() ? 0 : static_cast<int>(whole->begin);
    return text;
}

std::string RegexObject::groupText(int matchIndex, int groupIndex, int* position) const {
    const State& s = *state_;
    const auto group = groupIndex >= 1 ? s.span(matchIndex, groupIndex) : std::nullopt;
    std::string text = group ? std::string(s.bytesOf(*group)) : std::string();
    if (position) {
        *position = 0;
        if (!text.empty())
            *position = static_cast<int>(s.firstOccurrence(s.span(matchIndex, 0)->begin, *group));
    }
    return text;
}

int RegexObject::groupCount() const {
    return state_->matchCount() == 0 ? 0 : state_->groups;
}
