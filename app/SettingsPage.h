#pragma once
// The window's fourth page, "设置": what the window keeps from one run to the next, as
// entries the user changes. Every change is kept at once (Settings) and used from the
// next parse or download on. The page is an ordinary page with a layout of its own;
// each group of entries is built, filled from the settings and connected by one
// function.

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class CourseSession;
class QVBoxLayout;
class Settings;

// The course service ("host" or "host:port") a parse asks: the named one, else the one
// kept in the settings (empty: none), else the build's.
std::string courseServiceInUse(const std::optional<std::string>& named, const std::string& kept,
                               const std::string& build);

class SettingsPage final : public QWidget {
public:
    // Which course service a parse asks when the service box says nothing: the one
    // named for this run (command line or COURSEDL_SERVICE) goes before what is typed,
    // the build's stands in for an empty box.
    struct Services {
        std::string build;
        std::optional<std::string> named;
    };

    SettingsPage(std::shared_ptr<Settings> settings, std::shared_ptr<CourseSession> session,
                 Services services, QWidget* parent = nullptr);

    // Keeps the typed service once the user is done with the box (or parses, or closes
    // the window), not at every key: what is half typed is never kept.
    void keepTypedService();

private:
    void addServiceEntry(QVBoxLayout* layout);
    void addNamingEntries(QVBoxLayout* layout);
    void addNotifyEntry(QVBoxLayout* layout);
    void addTrayEntry(QVBoxLayout* layout);
    void addSettingsFileNote(QVBoxLayout* layout);
    std::optional<std::string> typedService() const;
    void showServiceNote();

    const std::shared_ptr<Settings> settings_;
    const std::shared_ptr<CourseSession> session_;
    const Services services_;
};
