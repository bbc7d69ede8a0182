#pragma once
// Strict "%XX" escapes, as the user and password of an address are written: every "%"
// starts two hexadecimal digits. (The service's replies have a lenient decoder of their
// own in Decode.h.)

#include <optional>
#include <string>
#include <string_view>

// `text` with every "%XX" escape turned into its byte; nothing when a "%" starts no such
// escape.
std::optional<std::string> percentDecoded(std::string_view text);
