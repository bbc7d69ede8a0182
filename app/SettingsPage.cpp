#include "app/SettingsPage.h"

#include "app/ControlNames.h"
#include "app/Settings.h"
#include "core/CourseSession.h"
#include "course/ServiceHost.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QCheckBox* addCheckBox(QVBoxLayout* layout, const char* name, const char* caption, bool checked) {
    auto box = new QCheckBox(ui(caption), layout->parentWidget());
    box->setObjectName(ui(name));
    box->setChecked(checked);
    layout->addWidget(box, 0, Qt::AlignLeft);
    return box;
}

} // namespace

std::string courseServiceInUse(const std::optional<std::string>& named, const std::string& kept,
                               const std::string& build) {
    if (named)
        return *named;
    return kept.empty() ? build : kept;
}

SettingsPage::SettingsPage(std::shared_ptr<Settings> settings,
                           std::shared_ptr<CourseSession> session, Services services,
                           QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)), session_(std::move(session)),
      services_(std::move(services)) {
    auto layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(8);
    addServiceEntry(layout);
    layout->addSpacing(8);
    addNamingEntries(layout);
    addNotifyEntry(layout);
    addTrayEntry(layout);
    layout->addStretch(1);
    addSettingsFileNote(layout);
}

void SettingsPage::addServiceEntry(QVBoxLayout* layout) {
    layout->addWidget(new QLabel(ui("课程服务（主机名或 IP 地址，可加端口）："), this));
    auto service = new QLineEdit(this);
    service->setObjectName(ui(control::serviceBox));
    service->setPlaceholderText(QString::fromStdString(services_.build));
    service->setText(QString::fromStdString(settings_->service()));
    layout->addWidget(service);
    auto note = new QLabel(this);
    note->setObjectName(ui(control::serviceNote));
    note->setWordWrap(true);
    layout->addWidget(note);
    showServiceNote();
    connect(service, &QLineEdit::textEdited, this, [this] { showServiceNote(); });
    connect(service, &QLineEdit::editingFinished, this, [this] { keepTypedService(); });
}

void SettingsPage::addNamingEntries(QVBoxLayout* layout) {
    const FileNaming naming = settings_->fileNaming();
    auto numbered = addCheckBox(layout, control::numberedNamesBox,
                                "编号文件名：课时编号在前，如“01 课程介绍.mp4”", naming.numbered);
    auto courseFolder =
        addCheckBox(layout, control::courseFolderBox,
                    "每门课程一个文件夹：以课程名命名，建在保存文件夹里", naming.courseFolder);
    for (QCheckBox* box : {numbered, courseFolder}) {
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

// Where the settings are kept, with the home folder as "~".
void SettingsPage::addSettingsFileNote(QVBoxLayout* layout) {
    QString file = settings_->file();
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
    if (!host.empty() && !isServiceHost(host))
        return std::nullopt;
    return host;
}

void SettingsPage::keepTypedService() {
    const auto typed = typedService();
    if (!typed || *typed == settings_->service())
        return;
    settings_->setService(*typed);
    settings_->save();
    showServiceNote();
}

void SettingsPage::showServiceNote() {
    const auto typed = typedService();
    QString note;
    if (services_.named) {
        note = ui("本次运行使用命令行或 COURSEDL_SERVICE 指定的课程服务 ") +
               QString::fromStdString(*services_.named) + ui("。");
    } else if (!typed) {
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
