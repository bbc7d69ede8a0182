/*
 * Builds the settings page as one column of entries: course service, proxy, file naming,
 * notification, tray, parallel jobs and speed limit, with a note at the bottom saying where the
 * settings are kept. Each entry starts from the Settings object's value. When the user changes it,
 * the entry stores the value and saves the file at once. Where the change matters in this run, it
 * also hands the value to the session or the download controller. The text boxes are handled in
 * two steps: typing only rewrites the note under the box, and the value is kept only when editing
 * finishes and the text is usable. The note and helper methods find controls again by object name
 * through findChild, so each control must be named and added before those methods first run.
 */
#include "app/SettingsPage.h"

#include "app/ControlNames.h"
#include "app/Settings.h"
#include "core/CourseSession.h"
#include "course/ServiceHost.h"
#include "download/DownloadController.h"

#include <QCheckBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cstdint>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The box is parented to the widget the layout is set on, and AlignLeft keeps it at its own width
// instead of letting it stretch across the page.
QCheckBox* addCheckBox(QVBoxLayout* layout, const char* name, const char* caption, bool checked) {
    auto box = new QCheckBox(ui(caption), layout->parentWidget());
    box->setObjectName(ui(name));
    box->setChecked(checked);
    layout->addWidget(box, 0, Qt::AlignLeft);
    return box;
}

// A row of a caption and a spin box from `lowest` to `highest` showing `value`.
QSpinBox* addSpinBox(QVBoxLayout* layout, const char* name, const char* caption, int lowest,
                     int highest, int value) {
    QWidget* page = layout->parentWidget();
    auto row = new QHBoxLayout;
    row->addWidget(new QLabel(ui(caption), page));
    auto box = new QSpinBox(page);
    box->setObjectName(ui(name));
    box->setRange(lowest, highest);
    box->setValue(value);
    row->addWidget(box);
    // The stretch keeps the spin box next to its caption instead of spreading the row across the
    // page.
    row->addStretch(1);
    layout->addLayout(row);
    return box;
}

} // namespace

// The service is chosen in this order: one named for this run, then the kept one, then the
// build's. For example, with nothing named, kept "" and build "b", the result is "b".
std::string courseServiceInUse(const std::optional<std::string>& named, const std::string& kept,
                               const std::string& build) {
    if (named)
        return *named;
    return kept.empty() ? build : kept;
}

SettingsPage::SettingsPage(std::shared_ptr<Settings> settings,
                           std::shared_ptr<CourseSession> session, DownloadController& downloads,
                           Services services, ProxyEnvironment proxyEnvironment, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), session_(std::move(session)),
      downloads_(downloads), services_(std::move(services)),
      proxyEnvironment_(std::move(proxyEnvironment)) {
    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    addServiceEntry(layout);
    addProxyEntry(layout);
    layout->addSpacing(8);
    addNamingEntries(layout);
    addNotifyEntry(layout);
    addTrayEntry(layout);
    layout->addSpacing(8);
    addJobsEntry(layout);
    addSpeedLimitEntry(layout);
    // The stretch pushes the settings-file note to the bottom of the page, whatever the page's
    // height.
    layout->addStretch(1);
    addSettingsFileNote(layout);
}

void SettingsPage::addServiceEntry(QVBoxLayout* layout) {
    layout->addWidget(new QLabel(ui("课程服务（主机名或 IP 地址，可加端口）："), this));
    auto service = new QLineEdit(this);
    service->setObjectName(ui(control::serviceBox));
    // The placeholder shows the build's service, which is the one used while the box is empty.
    service->setPlaceholderText(QString::fromStdString(services_.build));
    service->setText(QString::fromStdString(settings_->service()));
    layout->addWidget(service);
    auto note = new QLabel(this);
    note->setObjectName(ui(control::serviceNote));
    note->setWordWrap(true);
    layout->addWidget(note);
    // This runs only after the note label is added, because showServiceNote finds both the box and
    // the label by name.
    showServiceNote();
    connect(service, &QLineEdit::textEdited, this, [this] { showServiceNote(); });
    connect(service, &QLineEdit::editingFinished, this, [this] { keepTypedService(); });
}

// The password has a box of its own, which shows dots: the address box never holds it.
void SettingsPage::addProxyEntry(QVBoxLayout* layout) {
    layout->addWidget(
        new QLabel(ui("代理（http://主机:端口，可加用户名：http://用户名@主机:端口）："), this));
    auto row = new QHBoxLayout;
    const auto kept = parseProxy(settings_->proxy()).server;
    auto proxy = new QLineEdit(this);
    proxy->setObjectName(ui(control::proxyBox));
    proxy->setPlaceholderText(ui("未设置：按环境变量 http_proxy 等"));
    auto password = new QLineEdit(this);
    password->setObjectName(ui(control::proxyPasswordBox));
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(ui("密码"));
    // The address box gets the kept proxy without its password, and the password box gets the
    // password, so the address box never holds it.
    if (kept) {
        ProxyServer shown = *kept;
        shown.password.clear();
        proxy->setText(QString::fromStdString(shown.url()));
        password->setText(QString::fromStdString(kept->password));
    }
    row->addWidget(proxy, 3);
    row->addWidget(password, 1);
    layout->addLayout(row);
    auto note = new QLabel(this);
    note->setObjectName(ui(control::proxyNote));
    note->setWordWrap(true);
    layout->addWidget(note);
    showProxyNote();
    // Both boxes share the same handlers, and each handler reads both boxes, so leaving either box
    // keeps the pair as a whole.
    for (QLineEdit* box : {proxy, password}) {
        connect(box, &QLineEdit::textEdited, this, [this] { showProxyNote(); });
        connect(box, &QLineEdit::editingFinished, this, [this] { keepTypedProxy(); });
    }
}

void SettingsPage::addNamingEntries(QVBoxLayout* layout) {
    const FileNaming naming = settings_->fileNaming();
    auto numbered = addCheckBox(layout, control::numberedNamesBox,
                                "编号文件名：课时编号在前，如“01 课程介绍.mp4”", naming.numbered);
    auto courseFolder =
        addCheckBox(layout, control::courseFolderBox,
                    "每门课程一个文件夹：以课程名命名，建在保存文件夹里", naming.courseFolder);
    for (QCheckBox* box : {numbered, courseFolder}) {
        // The handler reads both boxes, so toggling one keeps the other's current state. The
        // choice is stored and saved before the session gets it.
        connect(box, &QCheckBox::toggled, this, [this, numbered, courseFolder] {
            const FileNaming chosen{numbered->isChecked(), courseFolder->isChecked()};
            settings_->setFileNaming(chosen);
            settings_->save();
            session_->setFileNaming(chosen);
        });
    }
}

void SettingsPage::addNotifyEntry(QVBoxLayout* layout) {
    auto notify = addCheckBox(layout, control::notifyBox, "下载列表处理完毕时发送桌面通知",
                              settings_->notifyWhenPassEnds());
    connect(notify, &QCheckBox::toggled, this, [this](bool on) {
        settings_->setNotifyWhenPassEnds(on);
        settings_->save();
    });
}

void SettingsPage::addTrayEntry(QVBoxLayout* layout) {
    auto tray = addCheckBox(layout, control::trayOnCloseBox, "关闭窗口时最小化到托盘",
                            settings_->minimizeToTrayOnClose());
    tray->setToolTip(ui("桌面没有托盘时，关闭窗口仍会退出程序。"));
    connect(tray, &QCheckBox::toggled, this, [this](bool minimize) {
        settings_->setMinimizeToTrayOnClose(minimize);
        settings_->save();
    });
}

// Several files at once: a pass under way fills or empties its slots as rows end.
void SettingsPage::addJobsEntry(QVBoxLayout* layout) {
    auto jobs = addSpinBox(layout, control::jobsBox, "同时下载的文件数", 1, Settings::mostJobs,
                           settings_->jobs());
    // The controller gets the kept count at construction, so it matches the spin box before the
    // user changes anything.
    downloads_.setJobs(settings_->jobs());
    connect(jobs, &QSpinBox::valueChanged, this, [this](int chosen) {
        settings_->setJobs(chosen);
        settings_->save();
        downloads_.setJobs(chosen);
    });
}

// The speed limit holds for all running files together, also in a pass under way.
void SettingsPage::addSpeedLimitEntry(QVBoxLayout* layout) {
    auto limit = addSpinBox(layout, control::speedLimitBox, "限速 (KiB/s，0 为不限)", 0,
                            Settings::highestSpeedLimitKib, settings_->speedLimitKib());
    auto note = new QLabel(this);
    note->setObjectName(ui(control::speedLimitNote));
    note->setWordWrap(true);
    layout->addWidget(note);
    applySpeedLimit();
    connect(limit, &QSpinBox::valueChanged, this, [this](int kib) {
        settings_->setSpeedLimitKib(kib);
        settings_->save();
        applySpeedLimit();
    });
}

void SettingsPage::applySpeedLimit() {
    const int kib = settings_->speedLimitKib();
    // The value is widened to 64 bits before converting KiB to bytes. The highest limit, 2097152
    // KiB, times 1024 gives 2147483648 bytes, which is one more than the largest int. A false
    // return means the controller did not take the limit, and the note then says so.
    const bool taken = downloads_.setSpeedLimit(std::int64_t{kib} * 1024);
    findChild<QLabel*>(ui(control::speedLimitNote))
        ->setText(taken ? QString() : ui("这个下载引擎不支持限速，下载不受限制。"));
}

// Where the settings are kept, with the home folder as "~".
void SettingsPage::addSettingsFileNote(QVBoxLayout* layout) {
    QString file = settings_->file();
    // The trailing slash keeps a sibling folder from matching. With home "/home/u",
    // "/home/u2/x.conf" stays as it is, while "/home/u/.config/coursedl/coursedl.conf" becomes
    // "~/.config/coursedl/coursedl.conf".
    const QString home = QDir::homePath() + QLatin1Char('/');
    if (file.startsWith(home))
        file = QStringLiteral("~/") + file.mid(home.size());
    auto note = new QLabel(
        file.isEmpty() ? ui("本次运行的设置不会保存。") : ui("设置保存在 ") + file, this);
    note->setObjectName(ui(control::settingsFileNote));
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(note);
}

// The service box's text, trimmed, when it names a service (empty: the build's).
std::optional<std::string> SettingsPage::typedService() const {
    const std::string host =
        findChild<QLineEdit*>(ui(control::serviceBox))->text().trimmed().toStdString();
    // Empty text is accepted and returned as "", which stands for the build's service. Only
    // non-empty text that is no service host gives nothing.
    if (!host.empty() && !isServiceHost(host))
        return std::nullopt;
    return host;
}

void SettingsPage::keepTypedService() {
    const auto typed = typedService();
    // Unusable text leaves the kept service as it was, and an unchanged one skips a needless save.
    if (!typed || *typed == settings_->service())
        return;
    settings_->setService(*typed);
    settings_->save();
    showServiceNote();
}

void SettingsPage::showServiceNote() {
    const auto typed = typedService();
    QString note;
    // A service named for this run overrides the box, so the note says so whatever has been typed.
    if (services_.named) {
        note = ui("本次运行使用命令行或 COURSEDL_SERVICE 指定的课程服务 ") +
               QString::fromStdString(*services_.named) + ui("。");
    } else if (!typed) {
        // While the typed text is unusable, the note names the service still in effect, taken from
        // the kept setting rather than from the box.
        note =
            ui("这不是课程服务的地址：应为主机名或 IP 地址，可加端口，如 127.0.0.1:8765。"
               "解析时仍使用 ") +
            QString::fromStdString(courseServiceInUse({}, settings_->service(), services_.build)) +
            ui("。");
    } else {
        note = ui("解析时使用 ") +
               QString::fromStdString(courseServiceInUse({}, *typed, services_.build)) + ui("。");
    }
    findChild<QLabel*>(ui(control::serviceNote))->setText(note);
}

ProxyRule SettingsPage::proxyRule() const {
    return ProxyRule(std::nullopt, settings_->proxy(), proxyEnvironment_);
}

// The proxy the two boxes name: the address box's, with the password box's password
// (or one written into the address); "" when the address box is empty; nothing when
// they name no usable proxy.
std::optional<std::string> SettingsPage::typedProxy() const {
    const std::string address =
        findChild<QLineEdit*>(ui(control::proxyBox))->text().trimmed().toStdString();
    const std::string password =
        findChild<QLineEdit*>(ui(control::proxyPasswordBox))->text().toStdString();
    if (address.empty())
        return std::string();
    auto server = parseProxy(address).server;
    if (!server || (!password.empty() && server->user.empty()))
        return std::nullopt;
    if (!password.empty())
        server->password = password;
    return server->url();
}

// Used from the next request on. A password written into the address moves to the
// password box.
void SettingsPage::keepTypedProxy() {
    const auto typed = typedProxy();
    if (!typed)
        return;
    // For a proxy that parses, the address box is rewritten without the password and the password
    // box gets it, so a password typed into the address moves to its own box.
    if (const auto server = parseProxy(*typed).server) {
        ProxyServer shown = *server;
        shown.password.clear();
        findChild<QLineEdit*>(ui(control::proxyBox))->setText(QString::fromStdString(shown.url()));
        findChild<QLineEdit*>(ui(control::proxyPasswordBox))
            ->setText(QString::fromStdString(server->password));
    }
    // The session's rule is built from the settings, so setProxy must run before proxyRule(). The
    // session is updated only when the proxy actually changed.
    if (*typed != settings_->proxy()) {
        settings_->setProxy(*typed);
        settings_->save();
        session_->setProxyRule(proxyRule());
    }
    showProxyNote();
}

// Names the proxy by its host and port only, never with its user or password.
void SettingsPage::showProxyNote() {
    const auto typed = typedProxy();
    QString note;
    if (!typed) {
        note = ui("这不是可用的代理地址：应为 http://主机:端口 或 http://用户名@主机:端口"
                  "（有密码时须有用户名），不支持 socks5:// 等其他协议。");
    } else if (const auto server = parseProxy(*typed).server) {
        note = ui("解析和下载都经代理 ") + QString::fromStdString(server->hostPort()) + ui("。");
    } else if (const auto problem = ProxyRule(std::nullopt, {}, proxyEnvironment_).problem()) {
        note = ui("环境变量 ") + QString::fromStdString(problem->name) +
               ui(" 中的代理不可用：应为 http://主机:端口。");
    } else {
        note = ui("未设置：解析和下载按环境变量 http_proxy、https_proxy、all_proxy 中的代理，"
                  "没有则直接连接。");
    }
    findChild<QLabel*>(ui(control::proxyNote))->setText(note);
}
