#include "text/Codepage.h"

#include "text/CodepageMapped.h"
#include "text/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <iterator>

namespace {

constexpr char16_t replacementCharacter = u'\uFFFD';

// One conversion descriptor per thread and direction, opened at the first use: iconv_t
// keeps shift state, so it may not be shared between the workers' threads.
class IconvDescriptor final {
public:
    IconvDescriptor(const char* to, const char* from) : descriptor_(iconv_open(to, from)) {}
    ~IconvDescriptor() {
        if (valid())
            iconv_close(descriptor_);
    }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;

    bool valid() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in` into `out` (at most `outSize` bytes); the number of bytes
    // written, or -1 when the input is not one whole convertible sequence.
    int convertWhole(const char* in, std::size_t inSize, char* out, std::size_t outSize) {
        if (!valid())
            return -1;
        iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
        char* inPointer = const_cast<char*>(in);
        char* outPointer = out;
        std::size_t inLeft = inSize;
        std::size_t outLeft = outSize;
        const std::size_t done = iconv(descriptor_, &inPointer, &inLeft, &outPointer, &outLeft);
        if (done == static_cast<std::size_t>(-1) || inLeft != 0)
            return -1;
        return static_cast<int>(outSize - outLeft);
    }

private:
    iconv_t descriptor_;
};

// The code page is named "CP936" for iconv (glibc's table of Windows code page 936,
// which also holds the single byte 0x80 for the euro sign).
IconvDescriptor& fromCp936() {
    thread_local IconvDescriptor descriptor("UTF-16LE", "CP936");
    return descriptor;
}

IconvDescriptor& toCp936() {
    thread_local IconvDescriptor descriptor("CP936", "UTF-16LE");
    return descriptor;
}

bool isTrailByte(unsigned char byte) {
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE);
}

// Decodes `length` CP936 bytes as exactly one character; 0 when they are not one.
char16_t decodeOneCharacter(const char* bytes, std::size_t length) {
    char out[8];
    const int written = fromCp936().convertWhole(bytes, length, out, sizeof out);
    if (written != 2)
        return 0;
    return static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                 (static_cast<unsigned char>(out[1]) << 8));
}

// A base character and the combining mark after it, and the precomposed character they
// make, for every precomposed character code page 936 holds whose canonical decomposition
// is such a pair (pinyin vowels, Cyrillic and kana): what Unicode's composition gives.
// Sorted by base, then mark. A pair that code page 936 has no character for stays two
// characters, the mark converting on its own (to "?").
struct Composition {
    char16_t base;
    char16_t mark;
    char16_t composed;
};
// clang-format off
constexpr Composition compositions[] = {
    {0x003C, 0x0338, 0x226E}, {0x003D, 0x0338, 0x2260}, {0x003E, 0x0338, 0x226F},
    {0x0061, 0x0300, 0x00E0}, {0x0061, 0x0301, 0x00E1}, {0x0061, 0x0304, 0x0101},
    {0x0061, 0x030C, 0x01CE}, {0x0065, 0x0300, 0x00E8}, {0x0065, 0x0301, 0x00E9},
    {0x0065, 0x0302, 0x00EA}, {0x0065, 0x0304, 0x0113}, {0x0065, 0x030C, 0x011B},
    {0x0069, 0x0300, 0x00EC}, {0x0069, 0x0301, 0x00ED}, {0x0069, 0x0304, 0x012B},
    {0x0069, 0x030C, 0x01D0}, {0x006E, 0x0301, 0x0144}, {0x006E, 0x030C, 0x0148},
    {0x006F, 0x0300, 0x00F2}, {0x006F, 0x0301, 0x00F3}, {0x006F, 0x0304, 0x014D},
    {0x006F, 0x030C, 0x01D2}, {0x0075, 0x0300, 0x00F9}, {0x0075, 0x0301, 0x00FA},
    {0x0075, 0x0304, 0x016B}, {0x0075, 0x0308, 0x00FC}, {0x0075, 0x030C, 0x01D4},
    {0x00FC, 0x0300, 0x01DC}, {0x00FC, 0x0301, 0x01D8}, {0x00FC, 0x0304, 0x01D6},
    {0x00FC, 0x030C, 0x01DA}, {0x0415, 0x0308, 0x0401}, {0x0418, 0x0306, 0x0419},
    {0x0435, 0x0308, 0x0451}, {0x0438, 0x0306, 0x0439}, {0x304B, 0x3099, 0x304C},
    {0x304D, 0x3099, 0x304E}, {0x304F, 0x3099, 0x3050}, {0x3051, 0x3099, 0x3052},
    {0x3053, 0x3099, 0x3054}, {0x3055, 0x3099, 0x3056}, {0x3057, 0x3099, 0x3058},
    {0x3059, 0x3099, 0x305A}, {0x305B, 0x3099, 0x305C}, {0x305D, 0x3099, 0x305E},
    {0x305F, 0x3099, 0x3060}, {0x3061, 0x3099, 0x3062}, {0x3064, 0x3099, 0x3065},
    {0x3066, 0x3099, 0x3067}, {0x3068, 0x3099, 0x3069}, {0x306F, 0x3099, 0x3070},
    {0x306F, 0x309A, 0x3071}, {0x3072, 0x3099, 0x3073}, {0x3072, 0x309A, 0x3074},
    {0x3075, 0x3099, 0x3076}, {0x3075, 0x309A, 0x3077}, {0x3078, 0x3099, 0x3079},
    {0x3078, 0x309A, 0x307A}, {0x307B, 0x3099, 0x307C}, {0x307B, 0x309A, 0x307D},
    {0x309D, 0x3099, 0x309E}, {0x30A6, 0x3099, 0x30F4}, {0x30AB, 0x3099, 0x30AC},
    {0x30AD, 0x3099, 0x30AE}, {0x30AF, 0x3099, 0x30B0}, {0x30B1, 0x3099, 0x30B2},
    {0x30B3, 0x3099, 0x30B4}, {0x30B5, 0x3099, 0x30B6}, {0x30B7, 0x3099, 0x30B8},
    {0x30B9, 0x3099, 0x30BA}, {0x30BB, 0x3099, 0x30BC}, {0x30BD, 0x3099, 0x30BE},
    {0x30BF, 0x3099, 0x30C0}, {0x30C1, 0x3099, 0x30C2}, {0x30C4, 0x3099, 0x30C5},
    {0x30C6, 0x3099, 0x30C7}, {0x30C8, 0x3099, 0x30C9}, {0x30CF, 0x3099, 0x30D0},
    {0x30CF, 0x309A, 0x30D1}, {0x30D2, 0x3099, 0x30D3}, {0x30D2, 0x309A, 0x30D4},
    {0x30D5, 0x3099, 0x30D6}, {0x30D5, 0x309A, 0x30D7}, {0x30D8, 0x3099, 0x30D9},
    {0x30D8, 0x309A, 0x30DA}, {0x30DB, 0x3099, 0x30DC}, {0x30DB, 0x309A, 0x30DD},
    {0x30FD, 0x3099, 0x30FE},
};
// clang-format on

constexpr bool basesThenMarks(const Composition& a, const Composition& b) {
    return a.base != b.base ? a.base < b.base : a.mark < b.mark;
}
static_assert(std::is_sorted(std::begin(compositions), std::end(compositions), basesThenMarks));

// The precomposed character for `base` followed by `mark`, or 0 when there is none.
char16_t composedCharacter(char16_t base, char16_t mark) {
    const bool combining = (mark >= 0x0300 && mark <= 0x036F) || mark == 0x3099 || mark == 0x309A;
    if (!combining)
        return 0;
    const auto* found = std::lower_bound(std::begin(compositions), std::end(compositions),
                                         Composition{base, mark, 0}, basesThenMarks);
    return found != std::end(compositions) && found->base == base && found->mark == mark
               ? found->composed
               : 0;
}

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out += static_cast<char16_t>(codePoint);
    } else {
        codePoint -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (codePoint >> 10));
        out += static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF));
    }
}

// UTF-8 to UTF-16; a malformed sequence gives U+FFFD for its first byte.
std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Step step = decodeUtf8At(utf8, i);
        appendUtf16(out, step.codePoint);
        i += step.length;
    }
    return out;
}

// UTF-16 to UTF-8; a lone surrogate gives U+FFFD.
std::string utf16ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t codePoint = units[i];
        if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            codePoint = 0x10000 + ((units[i] - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(units[i]) || isLowSurrogate(units[i])) {
            codePoint = replacementCharacter;
        }
        appendUtf8(out, codePoint);
    }
    return out;
}

} // namespace

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

std::size_t cp936CharacterLength(std::string_view text, std::size_t index) {
    // A byte that cannot lead (0x80, 0xFF), or a lead byte before a byte that cannot
    // trail, is a character by itself, so that an ASCII byte after it (a quote, say) is
    // still read as itself.
    const unsigned char byte = static_cast<unsigned char>(text[index]);
    return byte >= 0x81 && byte <= 0xFE && index + 1 < text.size() &&
                   isTrailByte(static_cast<unsigned char>(text[index + 1]))
               ? 2
               : 1;
}

namespace {

// Whether the eight bytes at `index` are all ASCII: eight characters of one unit each.
bool eightAsciiBytesAt(std::string_view text, std::size_t index) {
    if (text.size() - index < 8)
        return false;
    std::uint64_t word;
    std::memcpy(&word, text.data() + index, sizeof word);
    return (word & 0x8080808080808080u) == 0;
}

// Moves (`unit`, `byte`) forward, one character a unit, until `unit` is `target` or the
// text ends; runs of ASCII are crossed eight bytes at a time.
void walkUnits(std::string_view text, std::size_t target, std::size_t& unit, std::size_t& byte) {
    while (unit < target && byte < text.size()) {
        if (target - unit >= 8 && eightAsciiBytesAt(text, byte)) {
            unit += 8;
            byte += 8;
        } else {
            byte += cp936CharacterLength(text, byte);
            ++unit;
        }
    }
}

} // namespace

std::size_t Cp936UnitWalk::byteOffsetOf(std::size_t unit) {
    if (unit < unit_) {
        unit_ = 0;
        byte_ = 0;
    }
    walkUnits(text_, unit, unit_, byte_);
    return byte_;
}

std::size_t cp936Utf16Length(std::string_view text) {
    std::size_t count = 0;
    std::size_t counted = 0;
    walkUnits(text, text.size(), count, counted);
    return count;
}

std::u16string cp936ToUtf16(std::string_view text) {
    // Counted first, so that the units take exactly the room they need (a text of
    // two-byte characters needs half of what its length in bytes suggests).
    const std::size_t count = cp936Utf16Length(text);
    std::u16string units(count, u'\0');
    char16_t* out = units.data();
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            *out++ = static_cast<char16_t>(byte);
            ++i;
            continue;
        }
        // A well-formed pair is one character, or one U+FFFD when the table has no
        // character there; a byte that stands alone is U+FFFD unless it is a character
        // by itself (0x80 is the euro sign).
        const std::size_t length = cp936CharacterLength(text, i);
        char16_t unit = decodeOneCharacter(text.data() + i, length);
        if (unit == 0)
            unit = replacementCharacter;
        *out++ = unit;
        i += length;
    }
    return units;
}

std::string utf16ToCp936(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A character followed by combining marks is converted as the precomposed
        // character they make, as far as code page 936 has one ("u" and U+0308 U+0304
        // give the one character "ǖ").
        char16_t unit = units[i];
        while (i + 1 < units.size()) {
            const char16_t composed = composedCharacter(unit, units[i + 1]);
            if (composed == 0)
                break;
            unit = composed;
            ++i;
        }
        if (unit < 0x80) {
            out += static_cast<char>(unit);
            continue;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            // Code page 936 has no character outside the BMP: a pair, like a lone
            // surrogate, becomes one default character.
            if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1]))
                ++i;
            out += '?';
            continue;
        }
        const char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        char bytes[8];
        const int written = toCp936().convertWhole(in, 2, bytes, sizeof bytes);
        if (written <= 0)
            out += '?';
        else
            out.append(bytes, static_cast<std::size_t>(written));
    }
    return out;
}

std::string utf8ToCp936(std::string_view utf8) {
    return utf16ToCp936(utf8ToUtf16(utf8));
}

std::string cp936ToUtf8(std::string_view text) {
    return utf16ToUtf8(cp936ToUtf16(text));
}
