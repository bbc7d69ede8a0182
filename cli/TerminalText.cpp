/*
 * Makes text from the service safe to print, measures and cuts it in terminal columns, and formats
 * sizes, durations and progress bars. forEachCharacter decodes UTF-8 with decodeUtf8At and hands
 * each character with its bytes, using U+FFFD's bytes for invalid input. printable,
 * printableAddress, displayWidth and fitToWidth all walk text through it. columnsOf asks wcwidth
 * under a per-process C.UTF-8 locale and falls back to the isWide table.
 */
#include "cli/TerminalText.h"

#include "text/Utf8.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <clocale>
#include <cwchar>
#include <locale.h>

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// Covers the C0 controls, DEL, the C1 controls, and the bidirectional marks, embeddings, overrides
// and isolates.
bool steersTerminal(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
           point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

// This table is consulted only when the C.UTF-8 locale is missing or wcwidth gives no width.
// Anything outside these ranges counts as one column, combining marks included.
bool isWide(char32_t point) {
    return (point >= 0x1100 && point <= 0x115F) || (point >= 0x2E80 && point <= 0x303E) ||
           (point >= 0x3041 && point <= 0x33FF) || (point >= 0x3400 && point <= 0x4DBF) ||
           (point >= 0x4E00 && point <= 0x9FFF) || (point >= 0xA000 && point <= 0xA4CF) ||
           (point >= 0xAC00 && point <= 0xD7A3) || (point >= 0xF900 && point <= 0xFAFF) ||
           (point >= 0xFE30 && point <= 0xFE4F) || (point >= 0xFF00 && point <= 0xFF60) ||
           (point >= 0xFFE0 && point <= 0xFFE6) || (point >= 0x1F300 && point <= 0x1F64F) ||
           (point >= 0x1F900 && point <= 0x1F9FF) || (point >= 0x20000 && point <= 0x3FFFD);
}

// Columns a printable character takes, as the terminal counts them: wcwidth() in the
// C.UTF-8 locale (whatever locale the program runs in), so that East Asian wide
// characters take two and combining marks none; the table above where that locale is
// missing or knows no width.
int columnsOf(char32_t point) {
    // The locale is made once, on the first call. A failed newlocale gives locale_t{}, which falls
    // through to the table.
    static const locale_t utf8Locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8Locale != locale_t{}) {
        // uselocale switches only this thread's locale, and the previous one is restored right
        // after the call.
        const locale_t previous = ::uselocale(utf8Locale);
        const int width = ::wcwidth(static_cast<wchar_t>(point));
        ::uselocale(previous);
        // wcwidth gives -1 for a character it cannot measure, which then falls back to the table.
        if (width >= 0)
            return width;
    }
    return isWide(point) ? 2 : 1;
}

// Walks the characters of `text`, giving each with its bytes (U+FFFD's bytes for an
// invalid sequence).
template <typename Visit> void forEachCharacter(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decodeUtf8At(text, i);
        // For an invalid sequence the visitor gets the decoder's code point but U+FFFD's bytes,
        // and the loop moves on by step.length.
        visit(step.codePoint, step.valid ? text.substr(i, step.length) : replacement);
        i += step.length;
    }
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachCharacter(text, [&](char32_t point, std::string_view bytes) {
        // Each replaced character becomes one '_', so line feeds and tabs cannot split a log line.
        if (steersTerminal(point))
            out += '_';
        else
            out += bytes;
    });
    return out;
}

std::string printableAddress(std::string_view address) {
    std::string out;
    out.reserve(address.size());
    forEachCharacter(address, [&](char32_t point, std::string_view bytes) {
        // Blanks are escaped too: a space becomes %20, and U+202E (bytes E2 80 AE) becomes
        // %E2%80%AE. Other characters, non-ASCII ones included, keep their bytes.
        if (!steersTerminal(point) && point != ' ') {
            out += bytes;
            return;
        }
        for (const char byte : bytes) {
            char escape[4];
            // escape[4] holds the '%', two hex digits and the terminator.
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(byte));
            out += escape;
        }
    });
    return out;
}

int displayWidth(std::string_view text) {
    int columns = 0;
    forEachCharacter(text, [&](char32_t point, std::string_view) { columns += columnsOf(point); });
    return columns;
}

std::string fitToWidth(std::string_view text, int columns) {
    // A text that fits is returned whole, without an ellipsis. Only a text that does not fit is
    // then cut to nothing when columns is 0 or less.
    if (displayWidth(text) <= columns)
        return std::string(text);
    if (columns <= 0)
        return {};
    // Room for the ellipsis, one column.
    std::string out;
    int used = 0;
    bool full = false;
    forEachCharacter(text, [&](char32_t point, std::string_view bytes) {
        const int width = columnsOf(point);
        // Once one character does not fit, full drops every later one, so a narrow character
        // cannot slip in after a wide one. For example, three wide characters fitted into 4
        // columns keep the first (2 columns), stop at the second (2 + 2 > 3), and end at 3 columns
        // with the ellipsis.
        if (full || used + width > columns - 1) {
            full = true;
            return;
        }
        used += width;
        out += bytes;
    });
    return out + "\xE2\x80\xA6";
}

std::string byteSize(std::int64_t bytes) {
    char buffer[32];
    // A negative count is clamped to zero and prints as "0 B". 1536 gives "1.5 KiB".
    const double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
    if (bytes < 1024)
        std::snprintf(buffer, sizeof buffer, "%" PRId64 " B", std::max<std::int64_t>(bytes, 0));
    else if (value < 1024.0 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f KiB", value / 1024);
    else if (value < 1024.0 * 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f MiB", value / (1024.0 * 1024));
    else
        std::snprintf(buffer, sizeof buffer, "%.2f GiB", value / (1024.0 * 1024 * 1024));
    return buffer;
}

std::string duration(std::int64_t seconds) {
    if (seconds < 0)
        return "--:--";
    char buffer[32];
    // 3723 gives "1:02:03". Under an hour the minutes are not padded, so 750 gives "12:30".
    const std::int64_t hours = seconds / 3600;
    if (hours > 0)
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d:%02d", hours,
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%d:%02d", static_cast<int>(seconds / 60),
                      static_cast<int>(seconds % 60));
    return buffer;
}

std::string progressBar(int percent, int width) {
    const int inside = std::max(width - 2, 0);
    // The percent is clamped so filled never exceeds inside. With percent 45 and width 12, inside
    // is 10 and filled is 4, giving "[####------]". A width below 2 gives "[]".
    const int filled = std::clamp(percent, 0, 100) * inside / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(inside - filled), '-') + "]";
}
