#pragma once
// The crossing between the system's code page 936 texts and the widgets' QString.

#include <QString>

#include <optional>
#include <string>

QString fromCp936(const std::string& text);
// A character without an equivalent in code page 936 becomes "?".
std::string toCp936(const QString& text);
// The text in code page 936 when every character of it has an equivalent there, so that
// a path handed on as a system text still names the same file; else nothing.
std::optional<std::string> cp936Exactly(const QString& text);
// True when cp936Exactly gives the text.
bool survivesCp936(const QString& text);
