#include "download/FileNames.h"

#include "text/Codepage.h"

#include <algorithm>
#include <unordered_set>

namespace {

// Room for a file name in the file system (255 bytes of UTF-8), less what the engine
// may add for its own side files next to the download (".aria2" and the like).
constexpr std::size_t maxFileNameUtf8Bytes = 240;

// The UTF-8 length of each character of a CP936 text, with the character's start.
struct Character {
    std::size_t start;
    std::size_t length;
    std::size_t utf8Bytes;
};

std::vector<Character> charactersOf(std::string_view text, std::size_t limit) {
    std::vector<Character> characters;
    for (std::size_t i = 0; i < text.size() && characters.size() < limit;) {
        const bool twoBytes = static_cast<unsigned char>(text[i]) >= 0x80 && i + 1 < text.size();
        const std::size_t length = twoBytes ? 2 : 1;
        characters.push_back({i, length, cp936ToUtf8(text.substr(i, length)).size()});
        i += length;
    }
    return characters;
}

std::string safeTitle(std::string_view title) {
    static const std::string fullWidthSolidus = utf8ToCp936("／");
    std::string cleaned;
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte >= 0x80 && i + 1 < title.size()) {
            cleaned += title.substr(i, 2);
            ++i;
        } else if (byte == '/') {
            cleaned += fullWidthSolidus;
        } else if (byte < 0x20 || byte == 0x7F) {
            cleaned += '_';
        } else {
            cleaned += static_cast<char>(byte);
        }
    }
    // A name that begins with "." is hidden in the folder, and "." and ".." name the
    // folder itself or its parent; an empty title would leave only the extension.
    if (cleaned.empty())
        cleaned = "_";
    else if (cleaned.front() == '.')
        cleaned.front() = '_';
    return cleaned;
}

// The longest start of `text`, at a character boundary, that fits `budget` UTF-8 bytes.
std::string_view fittingStart(std::string_view text, std::size_t budget) {
    // Every character gives at least one UTF-8 byte, so no more characters than the
    // budget can fit; the rest is not looked at.
    std::size_t kept = 0;
    std::size_t keptBytes = 0;
    for (const Character& character : charactersOf(text, budget + 1)) {
        if (keptBytes + character.utf8Bytes > budget)
            break;
        keptBytes += character.utf8Bytes;
        kept = character.start + character.length;
    }
    return text.substr(0, kept);
}

} // namespace

std::string lessonFileName(std::string_view title, std::string_view extension, int copy,
                           std::string_view prefix) {
    const std::string suffix = copy >= 2 ? " (" + std::to_string(copy) + ")" : std::string();
    const std::size_t fixedBytes = prefix.size() + cp936ToUtf8(extension).size() + suffix.size();
    const std::size_t budget =
        fixedBytes < maxFileNameUtf8Bytes ? maxFileNameUtf8Bytes - fixedBytes : 0;
    std::string name(prefix);
    name += fittingStart(safeTitle(title), budget);
    name += suffix;
    name += extension;
    if (name == "." || name == "..")
        name.assign(name.size(), '_');
    return name;
}

std::string lessonNumberPrefix(int number, int lastNumber) {
    const std::size_t width =
        std::max<std::size_t>(2, std::to_string(std::max(lastNumber, 0)).size());
    std::string digits = std::to_string(std::max(number, 0));
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits + " ";
}

std::string courseFolderName(std::string_view courseTitle, std::string_view courseId) {
    const std::string_view named = courseTitle.empty() ? courseId : courseTitle;
    std::string folder(fittingStart(safeTitle(named), maxFileNameUtf8Bytes));
    if (folder == "." || folder == "..")
        folder.assign(folder.size(), '_');
    return folder;
}

std::string UniqueFileNamer::nameOf(const NamedFile& row) {
    if (!row.producesFile)
        return {};
    int copy = row.prefix.empty() ? std::max(row.titleCopy, 1) : 1;
    std::string name = lessonFileName(row.title, row.extension, copy, row.prefix);
    while (used_.contains(row.folder + "/" + name)) {
        copy = std::max(copy + 1, 2);
        name = lessonFileName(row.title, row.extension, copy, row.prefix);
    }
    used_.insert(row.folder + "/" + name);
    return name;
}

std::vector<std::string> uniqueFileNames(const std::vector<NamedFile>& rows) {
    std::vector<std::string> names;
    names.reserve(rows.size());
    UniqueFileNamer namer;
    for (const NamedFile& row : rows)
        names.push_back(namer.nameOf(row));
    return names;
}
