/*
 * Converts between code page 936 byte strings and QString through UTF-16 code units, and checks a
 * conversion by converting it back.
 */
#include "app/WidgetText.h"

#include "text/Codepage.h"

QString fromCp936(const std::string& text) {
    const std::u16string units = cp936ToUtf16(text);
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

std::string toCp936(const QString& text) {
    return utf16ToCp936(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                            static_cast<std::size_t>(text.size())));
}

std::optional<std::string> cp936Exactly(const QString& text) {
    std::string converted = toCp936(text);
    // A character without an equivalent comes back as "?", so the round trip no longer matches and
    // nothing is returned.
    if (fromCp936(converted) != text)
        return std::nullopt;
    return converted;
}

bool survivesCp936(const QString& text) {
    return cp936Exactly(text).has_value();
}
