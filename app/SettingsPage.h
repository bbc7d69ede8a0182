#pragma once
// The window's fourth page, "设置": what the window keeps from one run to the next, as
// entries the user changes. Every change is kept at once (Settings) and used from the
// next parse or download on. The page is an ordinary page with a layout of its own;
// each group of entries is built, filled from the settings and connected by one
// function.

#include "core/ProxyRule.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class CourseSession;
class DownloadController;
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

    // The jobs and the speed limit are handed to `downloads` as the page is made and at
    // every change; the proxy's setting goes before the environment's `proxyEnvironment`.
    SettingsPage(std::shared_ptr<Settings> settings, std::shared_ptr<CourseSession> session,
                 DownloadController& downloads, Services services,
                 ProxyEnvironment proxyEnvironment, QWidget* parent = nullptr);

    // Keeps the typed service once the user is done with the box (or parses, or closes
    // the window), not at every key: what is half typed is never kept.
    void keepTypedService();
    // Keeps the proxy the two proxy boxes name once the user is done with a box (or
    // parses), and hands the session the new rule; a proxy they do not name is not kept.
    void keepTypedProxy();
    // The proxy rule of every request: the kept setting, else the environment's; the
    // window takes no --proxy.
    ProxyRule proxyRule() const;

private:
    void addServiceEntry(QVBoxLayout* layout);
    void addProxyEntry(QVBoxLayout* layout);
    void addNamingEntries(QVBoxLayout* layout);
    void addNotifyEntry(QVBoxLayout* layout);
    void addTrayEntry(QVBoxLayout* layout);
    void addJobsEntry(QVBoxLayout* layout);
    void addSpeedLimitEntry(QVBoxLayout* layout);
    void addSettingsFileNote(QVBoxLayout* layout);
    std::optional<std::string> typedService() const;
    void showServiceNote();
    std::optional<std::string> typedProxy() const;
    void showProxyNote();
    // The kept speed limit, handed to the download controller; the note says when the
    // engine cannot limit its speed.
    void applySpeedLimit();

    const std::shared_ptr<Settings> settings_;
    const std::shared_ptr<CourseSession> session_;
    DownloadController& downloads_;
    const Services services_;
    const ProxyEnvironment proxyEnvironment_;
};
