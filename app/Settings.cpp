#include "app/Settings.h"

#include "app/ControlNames.h"
#include "core/ProxyRule.h"
#include "course/ServiceHost.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

using Key = Settings::Key;

// How a value is kept in the file, and so how it is read back and checked.
enum class Kind {
    text,     // any text
    quality,  // a whole number 1-6
    geometry, // the bytes of QWidget::saveGeometry()
    widths,   // column widths, blank-separated whole numbers of pixels
    service,  // "host" or "host:port"
    proxy,    // "http://[user:password@]host:port"
    flag,     // true or false
    jobs,     // a whole number 1-8: how many files download at once
    rate,     // a whole number of KiB per second, 0 (no limit) to 2 GiB per second
};

struct Definition {
    Key key;
    const char* name; // the key in the file
    Kind kind;
    QVariant fallback;      // the default
    std::size_t widths = 0; // for Kind::widths: how many
};

const std::array<Definition, Settings::keyCount>& definitions() {
    static const std::array<Definition, Settings::keyCount> table = {{
        {Key::saveFolder, "download/saveFolder", Kind::text, QString()},
        {Key::quality, "download/quality", Kind::quality, 4},
        {Key::windowGeometry, "window/geometry", Kind::geometry, QByteArray()},
        {Key::resultColumns, "window/resultColumns", Kind::widths,
         QVariant::fromValue(QList<int>()), resultColumn::count - 1},
        {Key::downloadColumns, "window/downloadColumns", Kind::widths,
         QVariant::fromValue(QList<int>()), downloadColumn::count - 1},
        {Key::service, "service/host", Kind::service, QString()},
        {Key::numberedNames, "naming/numbered", Kind::flag, false},
        {Key::courseFolder, "naming/courseFolder", Kind::flag, false},
        {Key::notifyPassEnd, "notification/passEnded", Kind::flag, true},
        {Key::trayOnClose, "window/trayOnClose", Kind::flag, false},
        {Key::proxy, "network/proxy", Kind::proxy, QString()},
        {Key::jobs, "download/jobs", Kind::jobs, 1},
        {Key::speedLimit, "download/speedLimitKiB", Kind::rate, 0},
    }};
    return table;
}

const Definition& definition(Key key) {
    const auto& table = definitions();
    return *std::find_if(table.begin(), table.end(),
                         [key](const Definition& setting) { return setting.key == key; });
}

// A column wider than any screen is a typing error, not a width.
constexpr int widestColumn = 10000;

std::optional<QList<int>> widthsOf(const QString& text, std::size_t count) {
    QList<int> widths;
    for (const QString& part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int width = part.toInt(&ok);
        if (!ok || width < 1 || width > widestColumn)
            return std::nullopt;
        widths.append(width);
    }
    if (static_cast<std::size_t>(widths.size()) != count)
        return std::nullopt;
    return widths;
}

bool isText(const QVariant& stored) {
    return stored.typeId() == QMetaType::QString;
}

// The value `stored` stands for, or an invalid QVariant when it makes no sense.
QVariant fromFile(const Definition& setting, const QVariant& stored) {
    switch (setting.kind) {
    case Kind::text:
        return isText(stored) ? stored : QVariant();
    case Kind::quality: {
        // Read back in the same run, a value comes as it was set (an int), not as text.
        bool ok = false;
        const int quality = stored.toString().toInt(&ok);
        return ok && quality >= 1 && quality <= 6 ? QVariant(quality) : QVariant();
    }
    case Kind::jobs: {
        bool ok = false;
        const int jobs = stored.toString().toInt(&ok);
        return ok && jobs >= 1 && jobs <= Settings::mostJobs ? QVariant(jobs) : QVariant();
    }
    case Kind::rate: {
        bool ok = false;
        const int rate = stored.toString().toInt(&ok);
        return ok && rate >= 0 && rate <= Settings::highestSpeedLimitKib ? QVariant(rate)
                                                                         : QVariant();
    }
    case Kind::geometry:
        return stored.typeId() == QMetaType::QByteArray ? stored : QVariant();
    case Kind::widths: {
        const auto widths =
            isText(stored) ? widthsOf(stored.toString(), setting.widths) : std::nullopt;
        return widths ? QVariant::fromValue(*widths) : QVariant();
    }
    case Kind::service:
        return isText(stored) && isServiceHost(stored.toString().toStdString()) ? stored
                                                                                : QVariant();
    case Kind::proxy:
        return isText(stored) && parseProxy(stored.toString().toStdString()).server ? stored
                                                                                    : QVariant();
    case Kind::flag:
        if (stored.toString() == QLatin1String("true"))
            return true;
        if (stored.toString() == QLatin1String("false"))
            return false;
        return {};
    }
    return {};
}

// The text the file keeps for `value`; an invalid QVariant when nothing is kept.
QVariant toFile(const Definition& setting, const QVariant& value) {
    switch (setting.kind) {
    case Kind::text:
    case Kind::service:
    case Kind::proxy:
        return value.toString().isEmpty() ? QVariant() : value;
    case Kind::geometry:
        return value.toByteArray().isEmpty() ? QVariant() : value;
    case Kind::widths: {
        QStringList widths;
        for (int width : value.value<QList<int>>())
            widths << QString::number(width);
        return widths.isEmpty() ? QVariant() : QVariant(widths.join(QLatin1Char(' ')));
    }
    case Kind::quality:
    case Kind::flag:
    case Kind::jobs:
    case Kind::rate:
        return value;
    }
    return value;
}

// The settings file holds a few short lines; one much larger is none of ours, and is not
// read into memory.
constexpr qint64 largestFile = 1 << 20;

// QSettings reads much that is no INI file without a complaint (binary garbage, a cut
// section header), so the file's lines are looked at first: blank, a comment, a
// "[section]" or a "key=value", all of it UTF-8 text.
bool looksLikeIni(const QByteArray& contents) {
    if (contents.contains('\0'))
        return false;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(contents);
    if (utf8.hasError())
        return false;
    for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        const bool fits = line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
                          line.startsWith(QLatin1Char('#')) ||
                          (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) ||
                          (!line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char('=')));
        if (!fits)
            return false;
    }
    return true;
}

std::string proxyPasswordOf(const std::string& url) {
    const auto server = parseProxy(url).server;
    return server ? server->password : std::string();
}

void say(const QString& line) {
    std::fprintf(stderr, "coursedl: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

Settings::Settings() {
    for (const Definition& setting : definitions())
        values_[static_cast<std::size_t>(setting.key)] = setting.fallback;
}

Settings::Settings(QString file) : Settings() {
    file_ = std::move(file);
    load();
}

Settings::~Settings() = default;

QString Settings::userFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/coursedl/coursedl.conf");
}

void Settings::load() {
    if (!QFileInfo::exists(file_))
        return; // the first run: nothing kept yet
    QSettings::Status status = QSettings::NoError;
    QStringList unusable;
    QFile raw(file_);
    if (!QFileInfo(file_).isFile() || !raw.open(QIODevice::ReadOnly))
        status = QSettings::AccessError;
    else if (raw.size() > largestFile || !looksLikeIni(raw.readAll()))
        status = QSettings::FormatError;
    raw.close();
    if (status == QSettings::NoError) {
        QSettings stored(file_, QSettings::IniFormat);
        status = stored.status();
        for (const Definition& setting : definitions()) {
            if (status != QSettings::NoError || !stored.contains(QLatin1String(setting.name)))
                continue;
            const QVariant value = fromFile(setting, stored.value(QLatin1String(setting.name)));
            if (value.isValid())
                values_[static_cast<std::size_t>(setting.key)] = value;
            else
                unusable << QLatin1String(setting.name);
        }
    }
    if (status == QSettings::AccessError) {
        say(QStringLiteral("cannot read the settings file %1; using the defaults").arg(file_));
    } else if (status == QSettings::FormatError) {
        // Kept for whoever wants to look at it; the next save writes a clean file.
        const QString aside = file_ + QStringLiteral(".damaged");
        QFile::remove(aside);
        const bool moved = QFile::rename(file_, aside);
        say(QStringLiteral("the settings file %1 is damaged%2; using the defaults")
                .arg(file_, moved ? QStringLiteral(" (moved to %1)").arg(aside) : QString()));
    } else if (!unusable.isEmpty()) {
        say(QStringLiteral("the settings file %1 holds unusable values of %2; using their "
                           "defaults")
                .arg(file_, unusable.join(QStringLiteral(", "))));
    }
}

// A file that is to hold a password is readable by its owner alone before the password
// is written: it is made so when it is not there yet, and set so when it is. Qt writes
// the settings into a new file that takes the permissions of the one it replaces.
bool Settings::keepOwnerOnly() const {
    QDir().mkpath(QFileInfo(file_).absolutePath());
    const QByteArray path = QFile::encodeName(file_);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ownerOnly = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ownerOnly;
}

bool Settings::save() {
    if (file_.isEmpty())
        return true;
    if (!proxyPasswordOf(proxy()).empty() && !keepOwnerOnly()) {
        say(QStringLiteral("cannot make the settings file %1 private; the proxy's password "
                           "is not written")
                .arg(file_));
        return false;
    }
    QSettings stored(file_, QSettings::IniFormat);
    for (const Definition& setting : definitions()) {
        const QString name = QLatin1String(setting.name);
        const QVariant kept = toFile(setting, value(setting.key));
        if (kept.isValid())
            stored.setValue(name, kept);
        else
            stored.remove(name);
    }
    stored.sync();
    if (stored.status() == QSettings::AccessError) {
        say(QStringLiteral("cannot write the settings file %1").arg(file_));
        return false;
    }
    return true;
}

const QVariant& Settings::value(Key key) const {
    return values_[static_cast<std::size_t>(key)];
}

void Settings::setValue(Key key, QVariant value) {
    values_[static_cast<std::size_t>(key)] = std::move(value);
}

QString Settings::saveFolder() const {
    return value(Key::saveFolder).toString();
}

void Settings::setSaveFolder(const QString& folder) {
    setValue(Key::saveFolder, folder);
}

int Settings::quality() const {
    return value(Key::quality).toInt();
}

void Settings::setQuality(int quality) {
    if (quality >= 1 && quality <= 6)
        setValue(Key::quality, quality);
}

QByteArray Settings::windowGeometry() const {
    return value(Key::windowGeometry).toByteArray();
}

void Settings::setWindowGeometry(const QByteArray& geometry) {
    setValue(Key::windowGeometry, geometry);
}

namespace {

std::vector<int> toVector(const QVariant& widths) {
    const QList<int> list = widths.value<QList<int>>();
    return {list.begin(), list.end()};
}

QVariant checkedWidths(const std::vector<int>& widths, Key key) {
    QList<int> list;
    for (int width : widths)
        list.append(std::clamp(width, 1, widestColumn));
    if (static_cast<std::size_t>(list.size()) != definition(key).widths)
        list.clear();
    return QVariant::fromValue(list);
}

} // namespace

std::vector<int> Settings::resultColumnWidths() const {
    return toVector(value(Key::resultColumns));
}

void Settings::setResultColumnWidths(const std::vector<int>& widths) {
    setValue(Key::resultColumns, checkedWidths(widths, Key::resultColumns));
}

std::vector<int> Settings::downloadColumnWidths() const {
    return toVector(value(Key::downloadColumns));
}

void Settings::setDownloadColumnWidths(const std::vector<int>& widths) {
    setValue(Key::downloadColumns, checkedWidths(widths, Key::downloadColumns));
}

std::string Settings::proxy() const {
    return value(Key::proxy).toString().toStdString();
}

void Settings::setProxy(const std::string& url) {
    if (url.empty() || parseProxy(url).server)
        setValue(Key::proxy, QString::fromStdString(url));
}

std::string Settings::service() const {
    return value(Key::service).toString().toStdString();
}

void Settings::setService(const std::string& host) {
    if (host.empty() || isServiceHost(host))
        setValue(Key::service, QString::fromStdString(host));
}

FileNaming Settings::fileNaming() const {
    return {value(Key::numberedNames).toBool(), value(Key::courseFolder).toBool()};
}

void Settings::setFileNaming(FileNaming naming) {
    setValue(Key::numberedNames, naming.numbered);
    setValue(Key::courseFolder, naming.courseFolder);
}

bool Settings::notifyWhenPassEnds() const {
    return value(Key::notifyPassEnd).toBool();
}

void Settings::setNotifyWhenPassEnds(bool notify) {
    setValue(Key::notifyPassEnd, notify);
}

bool Settings::minimizeToTrayOnClose() const {
    return value(Key::trayOnClose).toBool();
}

void Settings::setMinimizeToTrayOnClose(bool minimize) {
    setValue(Key::trayOnClose, minimize);
}

int Settings::jobs() const {
    return value(Key::jobs).toInt();
}

void Settings::setJobs(int jobs) {
    setValue(Key::jobs, std::clamp(jobs, 1, mostJobs));
}

int Settings::speedLimitKib() const {
    return value(Key::speedLimit).toInt();
}

void Settings::setSpeedLimitKib(int kib) {
    setValue(Key::speedLimit, std::clamp(kib, 0, highestSpeedLimitKib));
}
