#include "app/MainWindow.h"

#include "app/CompletionSound.h"
#include "app/ControlNames.h"
#include "app/DesktopNotification.h"
#include "app/ListMenus.h"
#include "app/ProgramDirectory.h"
#include "app/ProgressDelegate.h"
#include "app/SessionMirror.h"
#include "app/Settings.h"
#include "app/WidgetText.h"
#include "app/WindowTray.h"
#include "core/DownloadListKeeper.h"
#include "core/DownloadTexts.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The results list hides the lesson id in a column one pixel wide.
constexpr int minimumColumnWidth = 1;

template <typename Control> Control* named(QWidget* parent, const char* name, QRect geometry) {
    auto control = new Control(parent);
    control->setObjectName(ui(name));
    control->setGeometry(geometry);
    return control;
}

// The width the form gives the last column of `list` (buildList keeps it).
int lastColumnWidth(QTreeWidget* list) {
    return list->property("formLastColumnWidth").toInt();
}

} // namespace

MainWindow::MainWindow(std::shared_ptr<CourseSession> session, DownloadController& downloads,
                       std::string webHost, QWidget* parent)
    : MainWindow(std::move(session), downloads, WindowSetup{std::move(webHost), {}, {}}, parent) {}

MainWindow::MainWindow(std::shared_ptr<CourseSession> session, DownloadController& downloads,
                       WindowSetup setup, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), downloads_(downloads),
      setup_(std::move(setup)),
      settings_(setup_.settings ? setup_.settings : std::make_shared<Settings>()) {
    setWindowTitle(ui("Morvilla免费视频解析下载工具 DALVEX BY:ombrit"));
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/coursedl-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    // The form's size is where the window opens and the smallest it can be made.
    setMinimumSize(clientWidth, clientHeight);
    resize(clientWidth, clientHeight);
    move(50, 50);

    buildTopRow();
    buildTabs();
    // The form's timer. The download controller keeps the clock itself; this one only
    // shows its period (1000 while a task is watched) and never runs.
    (new QTimer(this))->setObjectName(ui(control::downloadTimer));

    mirror_ = std::make_unique<SessionMirror>(
        *session_, this,
        SessionMirror::Requests{[this](const std::string& text, const std::string& caption) {
                                    showMessage(text, caption);
                                },
                                [this] { playCompletionSound(this); },
                                [this](const PassSummary& summary) { passEnded(summary); },
                                [this](const SessionSnapshot& shot) {
                                    if (tray_)
                                        tray_->show(shot);
                                }});
    session_->setProxyRule(settingsPage_->proxyRule());
    connectCommands();
    buildMenus();
    windowCreated();
    restoreLayout();
    buildTray();
    std::vector<QString> notes;
    noteIgnoredService(notes);
    keepDownloadList(notes);
    if (!notes.empty())
        session_->setStatus(
            toCp936(QStringList(notes.begin(), notes.end()).join(QLatin1Char(' '))));
    mirror_->showNow();
}

MainWindow::~MainWindow() {
    windowWillBeDestroyed();
}

void MainWindow::showSession() {
    mirror_->showNow();
}

std::string MainWindow::courseService() const {
    return courseServiceInUse(setup_.namedService, settings_->service(), setup_.buildService);
}

void MainWindow::place(QWidget* control, unsigned follow) {
    placed_.push_back({control, control->geometry(), follow});
}

// Everything keeps its place relative to the window's edges as the form gives it; the
// controls that show texts of any length grow with the window.
void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int wider = std::max(0, width() - clientWidth);
    const int taller = std::max(0, height() - clientHeight);
    for (const Placed& placed : placed_) {
        QRect geometry = placed.opening;
        if (placed.follow & movesRight)
            geometry.translate(wider, 0);
        if (placed.follow & movesDown)
            geometry.translate(0, taller);
        if (placed.follow & widens)
            geometry.setWidth(geometry.width() + wider);
        if (placed.follow & heightens)
            geometry.setHeight(geometry.height() + taller);
        placed.control->setGeometry(geometry);
    }
}

void MainWindow::buildTopRow() {
    auto address = named<QLineEdit>(this, control::addressBox, {2, 0, 278, 32});
    address->setText(ui("http://") + QString::fromStdString(courseService()) +
                     ui("/course/introduction/1455026.htm"));
    address->setCursorPosition(0); // show the address from its beginning
    place(address, widens);

    auto group = named<QGroupBox>(this, control::qualityGroup, {280, -5, 160, 40});
    // A narrow gap between circle and digit keeps the digit inside the 24-pixel buttons.
    group->setStyleSheet(QStringLiteral("QRadioButton { spacing: 2px; }"));
    const QRect places[] = {{8, 12, 24, 24},  {32, 14, 24, 20},  {56, 12, 24, 24},
                            {80, 14, 24, 20}, {104, 13, 32, 24}, {130, 13, 24, 24}};
    // Radio buttons with one parent form one exclusive group by themselves.
    for (int i = 0; i < 6; ++i) {
        auto radio = named<QRadioButton>(group, control::qualityButtons[i], places[i]);
        radio->setText(QString::number(i + 1));
    }
    group->findChild<QRadioButton*>(ui(control::qualityButtons[3]))->setChecked(true);
    place(group, movesRight);

    auto parse = named<QPushButton>(this, control::parseButton, {440, 3, 40, 29});
    parse->setText(ui("解析"));
    place(parse, movesRight);

    // Shows the course id of the last parse; never shown.
    auto courseId = named<QLineEdit>(this, control::courseIdBox, {496, 16, 56, 32});
    courseId->hide();
    place(courseId, movesRight);
}

void MainWindow::buildTabs() {
    tabs_ = named<QTabWidget>(this, control::tabs, {1, 32, 488, 472});
    // A low tab row keeps the page area clear of y 24 of the tab control, where the
    // lists begin, whatever font the captions are drawn in.
    tabs_->setStyleSheet(QStringLiteral("QTabBar::tab { height: 20px; }"));
    place(tabs_, widens | heightens);
    for (const char* caption : {"解析文件", "下载列表 ", "关于软件"})
        tabs_->addTab(new QWidget(), ui(caption));
    buildResultsPage(0);
    buildDownloadPage(1);
    buildAboutPage(2);
    settingsPage_ =
        new SettingsPage(settings_, session_, downloads_,
                         {setup_.buildService, setup_.namedService}, setup_.proxyEnvironment);
    const int settingsIndex = tabs_->addTab(settingsPage_, ui("设置"));
    // Like the other pages' controls, the settings page's carry their page's number.
    for (QWidget* control : settingsPage_->findChildren<QWidget*>())
        control->setProperty("tabPage", settingsIndex);
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int page) { showPageControls(page); });
    tabs_->setCurrentIndex(0);
    showPageControls(0);
}

// The page controls are placed relative to the tab control itself, as the form gives
// them: Qt's page area starts a few pixels inside the tab control, by an amount that
// depends on the style, and the state label "透明标签1" (256,0) even lies in the row of
// the tabs, where a child of a page would be cut off. So they are children of the tab
// control, above its page area, and shown only while their page is the current one.
// Each carries its page number in the property "tabPage".
// The settings page is an ordinary page with a layout of its own.
template <typename Control>
Control* MainWindow::onPage(int page, const char* name, QRect geometryInTabs, unsigned follow) {
    auto control = named<Control>(tabs_, name, geometryInTabs);
    control->setProperty("tabPage", page);
    pageControls_.push_back(control);
    place(control, follow);
    return control;
}

void MainWindow::showPageControls(int page) {
    for (QWidget* control : pageControls_)
        control->setVisible(control->property("tabPage").toInt() == page);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (resultList_ && watched == resultList_->viewport() &&
        event->type() == QEvent::MouseButtonDblClick) {
        // Acts on the row double-clicked; on empty space, on the first selected row.
        const auto* click = static_cast<QMouseEvent*>(event);
        if (click->button() == Qt::LeftButton) {
            const QModelIndex hit = resultList_->indexAt(click->position().toPoint());
            const std::vector<int> selected = selectedRows(resultList_);
            addLessonAt(hit.isValid() ? hit.row() : selected.empty() ? -1 : selected.front());
        }
    }
    return QWidget::eventFilter(watched, event);
}

QTreeWidget* MainWindow::buildList(int page, const char* name, QRect geometryInTabs,
                                   const std::vector<std::pair<const char*, int>>& columns) {
    auto list = onPage<QTreeWidget>(page, name, geometryInTabs, widens | heightens);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    // Several rows at once for the right-click menus; a plain click still selects one.
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList headers;
    for (const auto& column : columns)
        headers << ui(column.first);
    list->setHeaderLabels(headers);
    QHeaderView* header = list->header();
    // The user may widen or narrow every column; the last one takes the space left, so a
    // larger window shows more of the addresses and the download states.
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(minimumColumnWidth);
    header->setSectionsMovable(false);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
        header->resizeSection(i, columns[static_cast<std::size_t>(i)].second);
    list->setProperty("formLastColumnWidth", columns.back().second);
    return list;
}

void MainWindow::buildResultsPage(int page) {
    resultList_ = buildList(page, control::resultsList, {2, 24, 488, 368},
                            {{"ID", 50}, {"视频标题", 150}, {"视频标示", 1}, {"下载地址", 279}});
    // The lesson id stays out of sight in a column one pixel wide that cannot be widened.
    resultList_->header()->setSectionResizeMode(resultColumn::lessonId, QHeaderView::Fixed);
    resultList_->viewport()->installEventFilter(this);
    struct Button {
        const char* name;
        QRect geometry;
        const char* caption;
    };
    for (const Button& button :
         {Button{control::deleteFailedButton, {24, 400, 112, 32}, "删除失败"},
          Button{control::addAllButton, {176, 400, 112, 32}, "一键加入下载列表"},
          Button{control::clearResultsButton, {320, 400, 112, 32}, "清空列表"}})
        onPage<QPushButton>(page, button.name, button.geometry, movesDown)
            ->setText(ui(button.caption));
    onPage<QLabel>(page, control::statusLine, {8, 441, 464, 24}, movesDown | widens);
}

void MainWindow::buildDownloadPage(int page) {
    downloadList_ = buildList(
        page, control::downloadList, {0, 24, 488, 376},
        {{"ID", 30}, {"视频标题", 143}, {"文件大小", 70}, {"下载地址", 160}, {"完成状态", 70}});
    downloadList_->setItemDelegateForColumn(downloadColumn::completion,
                                            new ProgressDelegate(downloadList_));
    saveFolder_ =
        onPage<QLineEdit>(page, control::saveFolderBox, {8, 408, 128, 24}, movesDown | widens);
    const struct {
        const char* name;
        QRect geometry;
        const char* caption;
    } buttons[] = {
        {control::browseButton, {144, 408, 48, 24}, "浏览"},
        {control::clearDownloadsButton, {232, 408, 48, 24}, "清空"},
        {control::downloadButton, {328, 408, 56, 24}, "下载"},
        {control::pauseButton, {416, 408, 48, 24}, "暂停"},
    };
    for (const auto& button : buttons)
        onPage<QPushButton>(page, button.name, button.geometry, movesDown | movesRight)
            ->setText(ui(button.caption));
    auto state = onPage<QLabel>(page, control::downloadStateLabel, {256, 0, 160, 24}, stays);
    // It lies in the row of the tabs, where their right end may reach: its text keeps to
    // the right, and the tab bar lies above it, so no tab is hidden or blocked by it.
    state->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    state->stackUnder(tabs_->tabBar());
    onPage<QLabel>(page, control::speedLine, {8, 440, 464, 24}, movesDown | widens);
}

void MainWindow::buildAboutPage(int page) {
    auto about = onPage<QLabel>(page, control::aboutText, {16, 40, 456, 400}, widens | heightens);
    about->setWordWrap(true);
    about->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    about->setTextFormat(Qt::RichText);
    about->setText(ui("<h2>课程视频解析下载工具</h2>"
                      "<p>版本 " COURSEDL_VERSION "</p>"
                      "<p>粘贴课程介绍页的地址，按“解析”列出课程的全部课时及其视频地址；"
                      "把课时加入下载列表，选好文件夹，按“下载”逐个下载。</p>"
                      "<p>许可：GNU 通用公共许可证第 3 版或更高版本（GPL-3.0-or-later）。</p>"
                      "<p>基于 Qt 6（Widgets、Multimedia）、libaria2、libcurl、PCRE2、"
                      "OpenSSL、zlib 与 glibc iconv。</p>"));
}

void MainWindow::connectCommands() {
    // A command changes the session, then the window shows the change at once.
    auto clicked = [this](const char* name, auto command) {
        connect(findChild<QPushButton*>(ui(name)), &QPushButton::clicked, this, [this, command] {
            command();
            showSession();
        });
    };
    clicked(control::parseButton, [this] { startParsing(); });
    // Enter in the address box does what "解析" does.
    connect(findChild<QLineEdit*>(ui(control::addressBox)), &QLineEdit::returnPressed, this,
            [this] {
                startParsing();
                showSession();
            });
    clicked(control::addAllButton, [this] { session_->addAllLessonsToDownloads(); });
    clicked(control::clearResultsButton, [this] { session_->clearLessonsByUser(); });
    clicked(control::deleteFailedButton, [this] { session_->deleteFailedLessons(); });
    clicked(control::clearDownloadsButton, [this] { session_->clearDownloads(); });
    clicked(control::browseButton, [this] { chooseSaveFolder(); });
    clicked(control::downloadButton, [this] { startDownloading(); });
    clicked(control::pauseButton, [this] { downloads_.pauseClicked(); });

    std::vector<QRadioButton*> qualities;
    for (const char* name : control::qualityButtons)
        qualities.push_back(findChild<QRadioButton*>(ui(name)));
    for (QRadioButton* radio : qualities) {
        connect(radio, &QRadioButton::toggled, this,
                [this, qualities] { session_->setQuality(checkedQuality(qualities)); });
    }
    connect(saveFolder_, &QLineEdit::textChanged, this,
            [this](const QString& folder) { session_->setSaveFolder(toCp936(folder)); });
}

void MainWindow::buildMenus() {
    menus_ = new ListMenus({this, resultList_, downloadList_, session_, *mirror_,
                            [this] { showSession(); },
                            [this](const std::string& text, const std::string& caption) {
                                showMessage(text, caption);
                            },
                            [this] { startDownloading(); }});
}

void MainWindow::startParsing() {
    // The parse runs on a thread of its own; the button stays enabled, and a new press
    // supersedes the run before it.
    settingsPage_->keepTypedService();
    settingsPage_->keepTypedProxy();
    // Never a parse whose requests go direct because the proxy the rule chose is no proxy.
    if (const auto problem = settingsPage_->proxyRule().problem()) {
        session_->setStatus(toCp936(ui("解析失败：代理地址不可用（") +
                                    QString::fromStdString(problem->name) + ui("）")));
        return;
    }
    const QString address = findChild<QLineEdit*>(ui(control::addressBox))->text();
    startParse(session_, courseService(), toCp936(address));
}

void MainWindow::addLessonAt(int row) {
    session_->addLessonToDownloads(mirror_->lessonShownAt(row));
    showSession();
}

// The folder is read from its box once and converted to code page 936 once; the session
// carries it to the controller, which checks it, makes it where it is missing and hands
// it to the engine.
void MainWindow::startDownloading() {
    // A name with a character outside code page 936 would come back with "?" in its
    // place and send the files elsewhere.
    const std::optional<std::string> folder = cp936Exactly(saveFolder_->text());
    if (!folder) {
        showMessage(toCp936(ui("保存文件夹的路径中有无法使用的字符，请另选一个文件夹。")),
                    toCp936(ui("信息：")));
        return;
    }
    session_->setSaveFolder(*folder);
    downloads_.startDownload();
}

void MainWindow::showMessage(const std::string& text, const std::string& caption) {
    // Owned through a guarded pointer: if the window goes away while the box runs its
    // own event loop, the box goes with it and is not deleted twice.
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Information, fromCp936(caption),
                                                fromCp936(text), QMessageBox::Ok, this);
    box->setObjectName(ui(control::messageBox));
    box->exec();
    delete box.data();
}

void MainWindow::passEnded(const PassSummary& summary) {
    if (settings_->notifyWhenPassEnds())
        notifyDesktop(ui("下载列表处理完毕"), fromCp936(passSummaryText(summary)));
}

void MainWindow::chooseSaveFolder() {
    // Qt's own dialog rather than the desktop's: it always has the field in which a
    // folder can be typed.
    QFileDialog dialog(this, ui("选择文件存放目录"));
    dialog.setObjectName(ui(control::folderDialog));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setWindowModality(Qt::WindowModal);
    // A folder that is not there (yet) would open the dialog in the working folder.
    dialog.setDirectory(nearestExistingFolder(saveFolder_->text()));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString chosen = dialog.selectedFiles().value(0);
    if (chosen.isEmpty())
        return;
    // The download controller reads the folder as a code page 936 text. A name with a
    // character outside it would come back with "?" in its place and send the files to
    // another folder, so such a folder is refused and the old one kept.
    if (!survivesCp936(chosen)) {
        QMessageBox::information(this, ui("信息："),
                                 ui("所选文件夹的路径中有无法使用的字符，请另选一个文件夹。"));
        return;
    }
    saveFolder_->setText(chosen);
}

// The place, size and columns the user left the window with, where they are kept and
// still make sense; else the form's.
void MainWindow::restoreLayout() {
    const QByteArray geometry = settings_->windowGeometry();
    if (!geometry.isEmpty() && !restoreGeometry(geometry)) {
        resize(clientWidth, clientHeight);
        move(50, 50);
    }
    auto restoreColumns = [this](QTreeWidget* list, const std::vector<int>& widths) {
        if (widths.empty())
            return;
        QHeaderView* header = list->header();
        // The last column takes the space left; a fixed one keeps its width.
        for (std::size_t i = 0; i < widths.size() && static_cast<int>(i) + 1 < header->count();
             ++i) {
            const int column = static_cast<int>(i);
            if (header->sectionResizeMode(column) == QHeaderView::Interactive)
                header->resizeSection(column, std::max(minimumColumnWidth, widths[i]));
        }
        fitColumns(list);
    };
    restoreColumns(resultList_, settings_->resultColumnWidths());
    restoreColumns(downloadList_, settings_->downloadColumnWidths());
}

// Columns widened in a larger window could push the last column out of sight in the
// window as it opens now: the widths are shrunk, each in proportion, until the last
// column has at least the width of the form (or the room there is).
void MainWindow::fitColumns(QTreeWidget* list) {
    const auto placed = std::find_if(placed_.begin(), placed_.end(),
                                     [list](const Placed& entry) { return entry.control == list; });
    if (placed == placed_.end())
        return;
    QHeaderView* header = list->header();
    const int last = header->count() - 1;
    // The list as wide as the window, as it opens, makes it, less its frame.
    const int listWidth = placed->opening.width() + std::max(0, width() - clientWidth);
    const int room = listWidth - 2 * list->frameWidth();
    const int lastWanted = std::min(lastColumnWidth(list), room / 2);
    int fixed = 0;
    int resizable = 0;
    for (int column = 0; column < last; ++column) {
        (header->sectionResizeMode(column) == QHeaderView::Interactive ? resizable : fixed) +=
            header->sectionSize(column);
    }
    const int allowed = room - lastWanted - fixed;
    if (resizable <= allowed || resizable == 0)
        return;
    for (int column = 0; column < last; ++column) {
        if (header->sectionResizeMode(column) != QHeaderView::Interactive)
            continue;
        const int shrunk = static_cast<int>(static_cast<long long>(header->sectionSize(column)) *
                                            std::max(0, allowed) / resizable);
        header->resizeSection(column, std::max(minimumColumnWidth, shrunk));
    }
}

void MainWindow::saveSettings() {
    auto widths = [](QTreeWidget* list) {
        std::vector<int> kept;
        for (int column = 0; column + 1 < list->header()->count(); ++column)
            kept.push_back(list->header()->sectionSize(column));
        return kept;
    };
    settings_->setWindowGeometry(saveGeometry());
    settings_->setResultColumnWidths(widths(resultList_));
    settings_->setDownloadColumnWidths(widths(downloadList_));
    settings_->setSaveFolder(saveFolder_->text());
    settings_->setQuality(session_->quality());
    settingsPage_->keepTypedService();
    settings_->save();
}

void MainWindow::windowCreated() {
    saveFolder_->setText(rememberedSaveFolder(settings_->saveFolder(), runningProgramDirectory()));
    session_->setQuality(settings_->quality());
    session_->setFileNaming(settings_->fileNaming());
}

void MainWindow::noteIgnoredService(std::vector<QString>& notes) const {
    if (!setup_.ignoredService)
        return;
    notes.push_back(ui("已忽略 ") + QString::fromStdString(setup_.ignoredService->source) +
                    ui(" 指定的课程服务“") +
                    QString::fromLocal8Bit(setup_.ignoredService->value.c_str()) +
                    ui("”（应为主机名或 IP 地址，可加端口），解析时使用 ") +
                    QString::fromStdString(courseService()) + ui("。"));
}

// The download list of the last run comes back as it was left; rows that were running
// or waiting are not done, and nothing starts until "下载". A second window leaves the
// list to the first.
void MainWindow::keepDownloadList(std::vector<QString>& notes) {
    if (!setup_.keptListFolder)
        return;
    keeper_ = std::make_unique<DownloadListKeeper>(*setup_.keptListFolder);
    if (!keeper_->keeping()) {
        keeper_.reset();
        notes.push_back(ui("另一个窗口正在使用下载列表：本窗口的下载列表不会保存。"));
        return;
    }
    const DownloadListKeeper::Read read = keeper_->read();
    if (read.damaged) {
        notes.push_back(ui("保存的下载列表已损坏，已移到 ") +
                        QString::fromStdString(keeper_->damagedFile().string()) +
                        ui("；下载列表为空。"));
    } else if (!read.kept.rows.empty()) {
        // The list's save folder is the one its files went to, even after a crash that
        // kept the settings from being saved; a folder that can no longer be used is not.
        const QString folder = fromCp936(read.kept.saveFolder);
        if (!folder.isEmpty() && rememberedSaveFolder(folder, runningProgramDirectory()) == folder)
            saveFolder_->setText(folder);
        session_->restoreDownloads(read.kept.rows);
    }
    keeper_->follow(session_);
}

bool MainWindow::passUnderWay() const {
    const std::vector<DownloadRow> rows = session_->downloads();
    return std::any_of(rows.begin(), rows.end(), [](const DownloadRow& row) {
        return row.outcome == DownloadOutcome::running;
    });
}

bool MainWindow::confirmQuit() {
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, ui("信息："), ui("下载仍在进行，确定要退出吗？"),
                        QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(ui(control::quitQuestion));
    box->button(QMessageBox::Yes)->setText(ui("是"));
    box->button(QMessageBox::No)->setText(ui("否"));
    box->setDefaultButton(QMessageBox::No);
    const bool yes = box->exec() == QMessageBox::Yes;
    delete box.data();
    return yes;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    const bool toTray = tray_ && tray_->icon()->isVisible() && settings_->minimizeToTrayOnClose();
    if (toTray && !quitting_) {
        hide();
        event->ignore();
        return;
    }
    if (passUnderWay() && !confirmQuit()) {
        event->ignore();
        return;
    }
    event->accept();
}

// A tray icon where the desktop offers a tray; nothing where it does not.
void MainWindow::buildTray() {
    tray_ = WindowTray::create(this, windowIcon(), session_->snapshot(),
                               {[this] { showFromTray(); },
                                [this] {
                                    downloads_.pauseClicked();
                                    showSession();
                                },
                                [this] { quitFromTray(); }});
}

QSystemTrayIcon* MainWindow::trayIcon() const {
    return tray_ ? tray_->icon() : nullptr;
}

void MainWindow::showFromTray() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::quitFromTray() {
    quitting_ = true;
    const bool closed = close();
    quitting_ = false;
    // The window may have been in the tray, out of sight: closing a hidden window does
    // not end the event loop by itself.
    if (closed)
        QApplication::quit();
}

void MainWindow::windowWillBeDestroyed() {
    saveSettings();
    if (keeper_)
        keeper_->close();
    // The mirror stops first, so that nothing is posted to a window on its way out;
    // workers are left to end with the program, and the download controller stops the
    // engine when it goes.
    mirror_.reset();
}
