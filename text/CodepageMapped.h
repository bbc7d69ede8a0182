#pragma once
// The link between a code page 936 text and its UTF-16 form (cp936ToUtf16), for callers
// that must turn positions in the UTF-16 text into exact byte offsets in the original.
// Every character of the text, as cp936ToUtf16 divides the bytes, becomes exactly one
// UTF-16 unit, so unit k is the text's k-th character.

#include <cstddef>
#include <string_view>

// The length, 1 or 2 bytes, of the character that starts at byte `index` (< text.size())
// as cp936ToUtf16 reads it: two for a lead byte 0x81-0xFE before a byte that can trail
// it, one otherwise.
std::size_t cp936CharacterLength(std::string_view text, std::size_t index);

// The byte offsets of UTF-16 units, found by walking the text's characters forward. Each
// call goes on from where the last one stopped, so offsets asked for in ascending order
// cost one walk over the text in all; a unit before the last one asked for starts the
// walk again from the beginning.
class Cp936UnitWalk final {
public:
    explicit Cp936UnitWalk(std::string_view text) : text_(text) {}

    // The byte offset where the character of unit `unit` starts; the text's length for a
    // unit at or past the end.
    std::size_t byteOffsetOf(std::size_t unit);

private:
    std::string_view text_;
    std::size_t unit_ = 0;
    std::size_t byte_ = 0;
};
