#pragma once
// Reading UTF-8: the one place that says what a well-formed sequence is.

#include <cstddef>
#include <string_view>

// The code point at `text[i]` and the bytes it takes. A malformed sequence (a stray or
// missing continuation byte, an over-long form, a surrogate, a value beyond U+10FFFF, or
// one cut off by the text's end) reads as U+FFFD of one byte, not valid, so that decoding
// always moves on.
struct Utf8Step {
    char32_t codePoint = 0xFFFD;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Step decodeUtf8At(std::string_view text, std::size_t i);

// Whether all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);
