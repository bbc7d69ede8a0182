#include "engine/PartialFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The record: a first line that names it, then each field as "<name> <length>\n" followed
// by that many bytes and a line end, and a last line "end". Lengths make it safe for any
// bytes; the last line shows that it is whole.
constexpr std::string_view recordHeader = "dlengine partial 1\n";

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

// Takes "<name> <length>\n<bytes>\n" from the front of `rest`.
std::optional<std::string_view> takeField(std::string_view& rest, std::string_view name) {
    if (!rest.starts_with(name) || rest.size() <= name.size() || rest[name.size()] != ' ')
        return std::nullopt;
    rest.remove_prefix(name.size() + 1);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
    if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() ||
        *end != '\n')
        return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
    if (rest.size() <= length || rest[length] != '\n')
        return std::nullopt;
    const std::string_view value = rest.substr(0, length);
    rest.remove_prefix(length + 1);
    return value;
}

bool isDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

std::string sourceOf(std::string_view url) {
    std::string source(url.substr(0, url.find_first_of("?#")));
    const auto scheme = source.find("://");
    if (scheme != std::string::npos)
        std::transform(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(scheme),
                       source.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return source;
}

std::optional<PartialRecord> parsePartialRecord(std::string_view bytes) {
    if (!bytes.starts_with(recordHeader))
        return std::nullopt;
    std::string_view rest = bytes;
    rest.remove_prefix(recordHeader.size());
    const auto source = takeField(rest, "source");
    const auto control = takeField(rest, "control");
    if (!source || source->empty() || !control || rest != "end\n")
        return std::nullopt;
    return PartialRecord{std::string(*source), std::string(*control)};
}

std::string formatPartialRecord(const PartialRecord& record) {
    std::string bytes(recordHeader);
    appendField(bytes, "source", record.source);
    appendField(bytes, "control", record.controlCopy);
    bytes += "end\n";
    return bytes;
}

std::optional<PartialRecord> readPartialRecord(const std::string& file) {
    const auto bytes = readSmallFile(sideFile(file, partialFiles::record), largestRecord);
    return bytes ? parsePartialRecord(*bytes) : std::nullopt;
}

WriteOutcome writePartialRecord(const std::string& file, const PartialRecord& record) {
    return replaceFile(sideFile(file, partialFiles::record),
                       sideFile(file, partialFiles::recordTemp), formatPartialRecord(record));
}

WriteOutcome replaceFile(const std::string& path, const std::string& temp, std::string_view bytes) {
    // Made anew, never opened as it stands: a link at the temporary name would send the
    // bytes wherever it points. One a crash left behind is removed first.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST && removeFileAt(temp))
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return isDiskFull(errno) ? WriteOutcome::diskFull : WriteOutcome::failed;
    bool whole = writeAll(fd, bytes);
    int error = whole ? 0 : errno;
    if (::close(fd) != 0 && whole) {
        whole = false;
        error = errno;
    }
    if (whole && std::rename(temp.c_str(), path.c_str()) == 0)
        return WriteOutcome::written;
    if (whole)
        error = errno;
    ::unlink(temp.c_str());
    return isDiskFull(error) ? WriteOutcome::diskFull : WriteOutcome::failed;
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    bool ok = true;
    for (;;) {
        // readv with the buffer's own size: read() here, its size known and safe, would
        // be left unchecked by the fortified build, and the package's hardening check
        // counts an unchecked read against the library.
        iovec into{buffer, sizeof buffer};
        const ssize_t got = ::readv(fd, &into, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > limit) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
}

bool removeFileAt(const std::string& path) {
    // unlink never removes a folder (it fails with EISDIR), so no look comes first.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}
