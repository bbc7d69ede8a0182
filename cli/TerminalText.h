#pragma once
// Texts for the terminal and the log lines: what comes from the service (titles, file
// names, addresses) made harmless to print, display widths for the progress line, and
// sizes, speeds and durations in short units. Everything is UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

// `text` with every character that could steer a terminal or break a line replaced by
// "_": the C0 controls (tab and line feed included), DEL, the C1 controls, and the
// bidirectional overrides and isolates that make a line read otherwise than it is.
// A byte that is not valid UTF-8 becomes U+FFFD.
std::string printable(std::string_view text);

// An address for a line of its own: characters as printable() would replace them, and
// blanks, become %XX escapes of their bytes, so the line still names the same resource.
std::string printableAddress(std::string_view address);

// Columns a printable text takes on a terminal (wcwidth): 2 for East Asian wide
// characters, 0 for combining marks, 1 for the others.
int displayWidth(std::string_view text);
// The longest start of a printable text that fits `columns`, ending in "…" when cut.
std::string fitToWidth(std::string_view text, int columns);

// "512 B", "3.6 MiB", "1.25 GiB".
std::string byteSize(std::int64_t bytes);
// "0:05", "12:30", "1:02:03"; "--:--" for a negative count (unknown).
std::string duration(std::int64_t seconds);
// "[#####-----]" of `width` columns with the brackets.
std::string progressBar(int percent, int width);
