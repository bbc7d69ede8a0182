/*
 * Converts between fixed-size UTF-16LE byte fields and UTF-8 strings. Reading stops at the first
 * zero unit or the field's end; surrogate pairs are joined, and lone surrogates and malformed
 * UTF-8 become U+FFFD. Writing decodes UTF-8 one code point at a time and stops before any code
 * point whose units would pass the given limit.
 */
#include "engine/Utf16.h"

#include <cstdint>

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// The byte count follows the code point's range. For example, U+00E9 becomes 0xC0|0x03, 0x80|0x29,
// which is C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Decodes one code point starting at text[i]; advances i past it. By the same rules as
// the program's text/Utf8.h: the engine library is kept free of the program's text
// library (which would bring iconv and PCRE2 into it, on the other side of the
// interface), so it reads UTF-8 itself.
char32_t nextUtf8CodePoint(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80)
        return lead;
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the count of continuation bytes. `minimum` rejects overlong
    // forms: C0 80 decodes to 0, which is below 0x80, so it gives U+FFFD. Leads F5 to F7 pass here
    // but exceed 0x10FFFF and are caught below.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return replacementCharacter;
    }
    for (int k = 0; k < extra; ++k) {
        // A missing or non-continuation byte is not consumed, so it starts the next decode.
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            return replacementCharacter;
        cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return replacementCharacter;
    return cp;
}

void appendUnit(std::vector<unsigned char>& out, char16_t unit) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8));
}

} // namespace

std::string utf16leFieldToUtf8(const unsigned char* field, std::size_t fieldSize) {
    std::string out;
    // An odd trailing byte is ignored.
    const std::size_t units = fieldSize / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char16_t>(field[2 * i] | (field[2 * i + 1] << 8));
        if (unit == 0)
            break;
        // The `i + 1 < units` check keeps the look at the low half inside the field.
        if (isHighSurrogate(unit) && i + 1 < units) {
            const auto next = static_cast<char16_t>(field[2 * i + 2] | (field[2 * i + 3] << 8));
            if (isLowSurrogate(next)) {
                // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit))
            appendUtf8(out, replacementCharacter);
        else
            appendUtf8(out, unit);
    }
    return out;
}

std::vector<unsigned char> utf8ToUtf16le(std::string_view text, std::size_t maxUnits) {
    std::vector<unsigned char> out;
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = nextUtf8CodePoint(text, i);
        if (cp < 0x10000) {
            // The output is cut only at a code point's boundary, so a surrogate pair is never
            // split by `maxUnits`.
            if (units + 1 > maxUnits)
                break;
            appendUnit(out, static_cast<char16_t>(cp));
            units += 1;
        } else {
            if (units + 2 > maxUnits)
                break;
            // This is the inverse of the reading side: 0x1F600 gives v = 0xF600, which yields D83D
            // and DE00.
            const char32_t v = cp - 0x10000;
            appendUnit(out, static_cast<char16_t>(0xD800 + (v >> 10)));
            appendUnit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
            units += 2;
        }
    }
    return out;
}
