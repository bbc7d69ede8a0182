#include "app/MainWindow.h"

#include "app/CompletionSound.h"
#include "app/ProgramDirectory.h"
#include "app/ProgressDelegate.h"
#include "app/SessionMirror.h"
#include "app/WidgetText.h"
#include "core/ControlNames.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"
#include "download/EngineLoader.h"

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
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

namespace {

QString ui(const char* utf8) {
    return QString::fromUtf8(utf8);
}

template <typename Control> Control* named(QWidget* parent, const char* name, QRect geometry) {
    auto control = new Control(parent);
    control->setObjectName(ui(name));
    control->setGeometry(geometry);
    return control;
}

} // namespace

MainWindow::MainWindow(std::shared_ptr<CourseSession> session, DownloadController& downloads,
                       std::string webHost, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), downloads_(downloads),
      webHost_(std::move(webHost)) {
    setWindowTitle(ui("Morvilla免费视频解析下载工具 DALVEX BY:ombrit"));
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/icons/coursedl-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    setFixedSize(clientWidth, clientHeight);
    move(50, 50);

    buildTopRow();
    buildTabs();
    (new QTimer(this))->setObjectName(ui(control::downloadTimer));

    mirror_ = std::make_unique<SessionMirror>(
        *session_, this,
        SessionMirror::Requests{[this](const std::string& text, const std::string& caption) {
                                    showMessage(text, caption);
                                },
                                [this] { playCompletionSound(this); }});
    connectCommands();
    windowCreated();
    mirror_->showNow();
}

MainWindow::~MainWindow() {
    windowWillBeDestroyed();
}

void MainWindow::showSession() {
    mirror_->showNow();
}

void MainWindow::buildTopRow() {
    auto address = named<QLineEdit>(this, control::addressBox, {2, 0, 278, 32});
    address->setText(ui("http://") + QString::fromStdString(webHost_) +
                     ui("/course/introduction/1455026.htm"));
    address->setCursorPosition(0); // show the address from its beginning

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

    named<QPushButton>(this, control::parseButton, {440, 3, 40, 29})->setText(ui("解析"));

    // Shows the course id of the last parse; never shown.
    named<QLineEdit>(this, control::courseIdBox, {496, 16, 56, 32})->hide();
}

void MainWindow::buildTabs() {
    tabs_ = named<QTabWidget>(this, control::tabs, {1, 32, 488, 472});
    // A low tab row keeps the page area clear of y 24 of the tab control, where the
    // lists begin, whatever font the captions are drawn in.
    tabs_->setStyleSheet(QStringLiteral("QTabBar::tab { height: 20px; }"));
    for (const char* caption : {"解析文件", "下载列表 ", "关于软件"})
        tabs_->addTab(new QWidget(), ui(caption));
    buildResultsPage(0);
    buildDownloadPage(1);
    buildAboutPage(2);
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
template <typename Control>
Control* MainWindow::onPage(int page, const char* name, QRect geometryInTabs) {
    auto control = named<Control>(tabs_, name, geometryInTabs);
    control->setProperty("tabPage", page);
    pageControls_.push_back(control);
    return control;
}

void MainWindow::showPageControls(int page) {
    for (QWidget* control : pageControls_)
        control->setVisible(control->property("tabPage").toInt() == page);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (resultList_ && watched == resultList_->viewport() &&
        event->type() == QEvent::MouseButtonDblClick) {
        // Acts on the list's selected row: the first click of the double-click has
        // already selected the row it hit; on empty space whatever is selected counts.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            addSelectedLesson();
    }
    return QWidget::eventFilter(watched, event);
}

QTreeWidget* MainWindow::buildList(int page, const char* name, QRect geometryInTabs,
                                   const std::vector<std::pair<const char*, int>>& columns) {
    auto list = onPage<QTreeWidget>(page, name, geometryInTabs);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList headers;
    for (const auto& column : columns)
        headers << ui(column.first);
    list->setHeaderLabels(headers);
    QHeaderView* header = list->header();
    header->setStretchLastSection(false);
    // The results list hides the lesson id in a column one pixel wide.
    header->setMinimumSectionSize(1);
    header->setSectionsMovable(false);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
        header->resizeSection(i, columns[static_cast<std::size_t>(i)].second);
    return list;
}

void MainWindow::buildResultsPage(int page) {
    resultList_ = buildList(page, control::resultsList, {2, 24, 488, 368},
                            {{"ID", 50}, {"视频标题", 150}, {"视频标示", 1}, {"下载地址", 279}});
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
        onPage<QPushButton>(page, button.name, button.geometry)->setText(ui(button.caption));
    onPage<QLabel>(page, control::statusLine, {8, 441, 464, 24});
}

void MainWindow::buildDownloadPage(int page) {
    auto list = buildList(
        page, control::downloadList, {0, 24, 488, 376},
        {{"ID", 30}, {"视频标题", 143}, {"文件大小", 70}, {"下载地址", 160}, {"完成状态", 70}});
    list->setItemDelegateForColumn(downloadColumn::completion, new ProgressDelegate(list));
    onPage<QLineEdit>(page, control::saveFolderBox, {8, 408, 128, 24});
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
        onPage<QPushButton>(page, button.name, button.geometry)->setText(ui(button.caption));
    onPage<QLabel>(page, control::downloadStateLabel, {256, 0, 160, 24});
    onPage<QLabel>(page, control::speedLine, {8, 440, 464, 24});
}

void MainWindow::buildAboutPage(int page) {
    auto about = onPage<QLabel>(page, control::aboutText, {16, 40, 456, 400});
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
    clicked(control::addAllButton, [this] { session_->addAllLessonsToDownloads(); });
    clicked(control::clearResultsButton, [this] { session_->clearLessonsByUser(); });
    clicked(control::deleteFailedButton, [this] { session_->deleteFailedLessons(); });
    clicked(control::clearDownloadsButton, [this] { session_->clearDownloads(); });
    clicked(control::browseButton, [this] { chooseSaveFolder(); });
    clicked(control::downloadButton, [this] { startDownloading(); });
    clicked(control::pauseButton, [this] { downloads_.pauseClicked(); });
    connect(findChild<QTimer*>(ui(control::downloadTimer)), &QTimer::timeout, this, [this] {
        downloads_.refreshFigures();
        showSession();
    });

    std::vector<QRadioButton*> qualities;
    for (const char* name : control::qualityButtons)
        qualities.push_back(findChild<QRadioButton*>(ui(name)));
    for (QRadioButton* radio : qualities) {
        connect(radio, &QRadioButton::toggled, this,
                [this, qualities] { session_->setQuality(checkedQuality(qualities)); });
    }
    connect(findChild<QLineEdit*>(ui(control::saveFolderBox)), &QLineEdit::textChanged, this,
            [this](const QString& folder) { session_->setSaveFolder(toCp936(folder)); });
}

void MainWindow::startParsing() {
    // The parse runs on a thread of its own; the button stays enabled, and a new press
    // supersedes the run before it.
    const QString address = findChild<QLineEdit*>(ui(control::addressBox))->text();
    startParse(session_, webHost_, toCp936(address));
}

void MainWindow::addSelectedLesson() {
    const QList<QTreeWidgetItem*> selected = resultList_->selectedItems();
    const int row = selected.isEmpty() ? -1 : resultList_->indexOfTopLevelItem(selected.front());
    session_->addLessonToDownloads(mirror_->lessonShownAt(row));
    showSession();
}

void MainWindow::startDownloading() {
    // The controller takes the folder as a code page 936 text. A name with a character
    // outside it would come back with "?" in its place and send the files elsewhere.
    const QString folder = findChild<QLineEdit*>(ui(control::saveFolderBox))->text();
    if (!survivesCp936(folder)) {
        showMessage(toCp936(ui("保存文件夹的路径中有无法使用的字符，请另选一个文件夹。")),
                    toCp936(ui("信息：")));
        return;
    }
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

void MainWindow::chooseSaveFolder() {
    // Qt's own dialog rather than the desktop's: it always has the field in which a
    // folder can be typed.
    QFileDialog dialog(this, ui("选择文件存放目录"));
    dialog.setObjectName(ui(control::folderDialog));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setWindowModality(Qt::WindowModal);
    auto saveFolder = findChild<QLineEdit*>(ui(control::saveFolderBox));
    dialog.setDirectory(saveFolder->text());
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
    saveFolder->setText(chosen);
}

void MainWindow::windowCreated() {
    dlengine::XL_Init();
    findChild<QLineEdit*>(ui(control::saveFolderBox))
        ->setText(defaultSaveFolder(runningProgramDirectory()));
}

void MainWindow::windowWillBeDestroyed() {
    // The mirror stops first, so no worker posts to a window on its way out; workers
    // and a running engine task are then left to end with the program.
    mirror_.reset();
    dlengine::XL_UnInit();
}
