#pragma once
// What the window keeps from one run to the next, in one INI file (QSettings):
// $XDG_CONFIG_HOME/coursedl/coursedl.conf, or ~/.config/coursedl/coursedl.conf when the
// variable is not set. The keys and their defaults are spelled in Settings.cpp and
// nowhere else; the rest of the program sees typed values.
//
// The file is read once, when the object is made. A file that cannot be read gives every
// default and one line on standard error; so does a damaged one, which is then moved
// aside (to "<file>.damaged") so that the next save starts a clean file. A value that
// makes no sense (a quality of 9, a width of "x") gives its own default, also with a
// line on standard error.
//
// UI thread only.

#include "core/SessionTypes.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <array>
#include <memory>
#include <string>
#include <vector>

class QSettings;

class Settings final {
public:
    // Every value at its default; changes last as long as the object and are never
    // written anywhere (the tests' and the benchmarks' windows).
    Settings();
    // Kept in the INI file `file`, read now.
    explicit Settings(QString file);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // $XDG_CONFIG_HOME/coursedl/coursedl.conf (the XDG config home as Qt finds it).
    static QString userFile();
    // The file the values are kept in; empty when nothing is kept.
    QString file() const { return file_; }

    // The save folder the user had last; empty when none is kept.
    QString saveFolder() const;
    void setSaveFolder(const QString& folder);
    // 1-6, as the radio buttons "1".."6"; 4 by default.
    int quality() const;
    void setQuality(int quality);
    // As QWidget::saveGeometry() gave it; empty when none is kept.
    QByteArray windowGeometry() const;
    void setWindowGeometry(const QByteArray& geometry);
    // The widths of the results list's and the download list's columns, but for the
    // last, which takes the space left; empty when none are kept.
    std::vector<int> resultColumnWidths() const;
    void setResultColumnWidths(const std::vector<int>& widths);
    std::vector<int> downloadColumnWidths() const;
    void setDownloadColumnWidths(const std::vector<int>& widths);
    // The course service ("host" or "host:port"); empty when none is kept. A text that
    // is no service host is not kept.
    std::string service() const;
    void setService(const std::string& host);
    FileNaming fileNaming() const;
    void setFileNaming(FileNaming naming);
    // The proxy of every request, "http://[user:password@]host:port"; empty when none is
    // set (the environment's proxy variables decide). A text that is no such proxy is not
    // kept. A file that holds a password is readable by its owner alone.
    std::string proxy() const;
    void setProxy(const std::string& url);
    // A desktop notification when a pass over the download list ends; on by default.
    bool notifyWhenPassEnds() const;
    void setNotifyWhenPassEnds(bool notify);
    // Closing the window leaves the program running in the tray (where there is one);
    // off by default.
    bool minimizeToTrayOnClose() const;
    void setMinimizeToTrayOnClose(bool minimize);
    // How many files download at once, 1 to mostJobs; 1 by default.
    static constexpr int mostJobs = 8;
    int jobs() const;
    void setJobs(int jobs);
    // The speed of all downloads together, KiB per second; 0 (the default) is no limit.
    static constexpr int highestSpeedLimitKib = 2 * 1024 * 1024;
    int speedLimitKib() const;
    void setSpeedLimitKib(int kib);

    // Writes every value into the file now. False, with a line on standard error, when
    // it cannot be written; true when nothing is kept.
    bool save();

    // One for each value kept (public for the table of keys in Settings.cpp).
    enum class Key {
        saveFolder,
        quality,
        windowGeometry,
        resultColumns,
        downloadColumns,
        service,
        numberedNames,
        courseFolder,
        notifyPassEnd,
        trayOnClose,
        proxy,
        jobs,
        speedLimit,
    };
    static constexpr std::size_t keyCount = 13;

private:
    void load();
    bool keepOwnerOnly() const;
    const QVariant& value(Key key) const;
    void setValue(Key key, QVariant value);

    QString file_;
    std::array<QVariant, keyCount> values_;
};
