// The main window as it opens: every control under its form name, with its caption,
// place, size and state; the tab pages and the list columns; the engine calls and the
// save folder of the created and destroyed events.

#include "app/ControlNames.h"
#include "contract/dlengine.h"
#include "tests/app/GuiTestBase.h"
#include "tests/app/TestEngine.h"

#include "app/ProgramDirectory.h"
#include "download/EngineLoader.h"
#include "text/Codepage.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

namespace {

// Tells how an expected geometry is measured. Window and Group use the widget's own geometry,
// relative to its direct parent. Tabs maps the widget's origin into the tab widget, whatever page
// widgets lie between.
enum class Parent { Window, Group, Tabs };

struct ExpectedControl {
    const char* name;
    const char* kind; // Qt class name
    Parent parent;
    // For Group the geometry is relative to the quality group box. The test also checks that this
    // box is the widget's parent.
    QRect geometry;   // relative to the parent named above
    const char* text; // nullptr: no text to compare
    bool enabled;
    bool shown;
};

// The table holds each control's state as the window opens. Delete-failed and add-all start
// disabled, the course id box starts hidden, and the group box sits 5 pixels above the window's
// top edge.
const ExpectedControl expectedControls[] = {
    {control::addressBox, "QLineEdit", Parent::Window, {2, 0, 278, 32}, nullptr, true, true},
    {control::qualityGroup, "QGroupBox", Parent::Window, {280, -5, 160, 40}, "", true, true},
    {control::qualityButtons[0], "QRadioButton", Parent::Group, {8, 12, 24, 24}, "1", true, true},
    {control::qualityButtons[1], "QRadioButton", Parent::Group, {32, 14, 24, 20}, "2", true, true},
    {control::qualityButtons[2], "QRadioButton", Parent::Group, {56, 12, 24, 24}, "3", true, true},
    {control::qualityButtons[3], "QRadioButton", Parent::Group, {80, 14, 24, 20}, "4", true, true},
    {control::qualityButtons[4], "QRadioButton", Parent::Group, {104, 13, 32, 24}, "5", true, true},
    {control::qualityButtons[5], "QRadioButton", Parent::Group, {130, 13, 24, 24}, "6", true, true},
    {control::parseButton, "QPushButton", Parent::Window, {440, 3, 40, 29}, "解析", true, true},
    {control::courseIdBox, "QLineEdit", Parent::Window, {496, 16, 56, 32}, "", true, false},
    {control::tabs, "QTabWidget", Parent::Window, {1, 32, 488, 472}, nullptr, true, true},
    {control::resultsList, "QTreeWidget", Parent::Tabs, {2, 24, 488, 368}, nullptr, true, true},
    {control::deleteFailedButton,
     "QPushButton",
     Parent::Tabs,
     {24, 400, 112, 32},
     "删除失败",
     false,
     true},
    {control::addAllButton,
     "QPushButton",
     Parent::Tabs,
     {176, 400, 112, 32},
     "一键加入下载列表",
     false,
     true},
    {control::clearResultsButton,
     "QPushButton",
     Parent::Tabs,
     {320, 400, 112, 32},
     "清空列表",
     true,
     true},
    {control::statusLine,
     "QLabel",
     Parent::Tabs,
     {8, 441, 464, 24},
     "1.2.3对应的flv三种清晰度4.5.6对应的MP4三种清晰度：按需选择下载，内容一样。",
     true,
     true},
    {control::downloadList, "QTreeWidget", Parent::Tabs, {0, 24, 488, 376}, nullptr, true, true},
    {control::saveFolderBox, "QLineEdit", Parent::Tabs, {8, 408, 128, 24}, nullptr, true, true},
    {control::browseButton, "QPushButton", Parent::Tabs, {144, 408, 48, 24}, "浏览", true, true},
    {control::clearDownloadsButton,
     "QPushButton",
     Parent::Tabs,
     {232, 408, 48, 24},
     "清空",
     true,
     true},
    {control::downloadButton, "QPushButton", Parent::Tabs, {328, 408, 56, 24}, "下载", true, true},
    {control::pauseButton, "QPushButton", Parent::Tabs, {416, 408, 48, 24}, "暂停", true, true},
    {control::downloadStateLabel, "QLabel", Parent::Tabs, {256, 0, 160, 24}, "", true, true},
    {control::speedLine, "QLabel", Parent::Tabs, {8, 440, 464, 24}, "", true, true},
};

// Reads the caption each kind shows. QRadioButton and QPushButton both fall into the
// QAbstractButton branch, and QGroupBox is checked through its title.
QString textOf(QWidget* widget) {
    if (auto edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto group = qobject_cast<QGroupBox*>(widget))
        return group->title();
    // Other kinds give an empty string. The table gives them a null text, so this is never
    // compared for them.
    return {};
}

} // namespace

// Adds layout helpers over the GUI base for the tests that compare control geometries.
class MainWindowTest : public GuiTestBase {
protected:
    QTabWidget* tabs() const { return control<QTabWidget>(control::tabs); }

    QRect geometryInParent(QWidget* widget, Parent parent) {
        if (parent != Parent::Tabs)
            return widget->geometry();
        // Mapping the origin into the tab widget makes a page control's place independent of the
        // page widget between them.
        return {widget->mapTo(tabs(), QPoint(0, 0)), widget->size()};
    }
};

TEST_F(MainWindowTest, EveryControlHasItsKindPlaceCaptionAndInitialState) {
    for (const ExpectedControl& expected : expectedControls) {
        SCOPED_TRACE(expected.name);
        QWidget* widget = control(expected.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), expected.kind);
        if (expected.parent == Parent::Group) {
            EXPECT_EQ(widget->parentWidget(), control(control::qualityGroup));
        }
        EXPECT_EQ(geometryInParent(widget, expected.parent), expected.geometry);
        if (expected.text) {
            EXPECT_EQ(textOf(widget), ui(expected.text));
        }
        EXPECT_EQ(widget->isEnabled(), expected.enabled);
        // A control on a page that is not current is hidden with it. The control's page is shown
        // first so that isVisibleTo reports only the control's own state.
        showPageOf(widget);
        EXPECT_EQ(widget->isVisibleTo(widget->window()), expected.shown);
    }
}

TEST_F(MainWindowTest, OpensAtItsSmallestSizeWhichHoldsEveryVisibleControl) {
    EXPECT_EQ(window().windowTitle(), ui("Morvilla免费视频解析下载工具 DALVEX BY:ombrit"));
    // The open size equals the minimum size, while the larger maximum size proves the window can
    // still be resized.
    EXPECT_EQ(window().size(), QSize(492, 505));
    EXPECT_EQ(window().minimumSize(), QSize(492, 505));
    EXPECT_GT(window().maximumWidth(), 492);
    EXPECT_GT(window().maximumHeight(), 505);
    const QRect client = window().rect();
    // The loop only checks the right and bottom edges. The group box's top at y = -5 would fail a
    // top-edge check.
    for (const ExpectedControl& expected : expectedControls) {
        QWidget* widget = control(expected.name);
        // The hidden course id box is left out of the fit check.
        if (!expected.shown)
            continue;
        showPageOf(widget);
        const QRect inWindow(widget->mapTo(&window(), QPoint(0, 0)), widget->size());
        // The group box begins above the client area by design (its empty top border).
        EXPECT_LE(inWindow.right(), client.right()) << expected.name;
        EXPECT_LE(inWindow.bottom(), client.bottom()) << expected.name;
    }
}

TEST_F(MainWindowTest, WindowIconHasTheFiveSizes) {
    const QList<QSize> sizes = window().windowIcon().availableSizes();
    for (int size : {16, 32, 48, 64, 128})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

TEST_F(MainWindowTest, QualityFourIsCheckedAndTheRadioButtonsAreOneGroup) {
    EXPECT_TRUE(control<QRadioButton>(control::qualityButtons[3])->isChecked());
    for (const char* other :
         {control::qualityButtons[0], control::qualityButtons[1], control::qualityButtons[2],
          control::qualityButtons[4], control::qualityButtons[5]})
        EXPECT_FALSE(control<QRadioButton>(other)->isChecked()) << other;
    // Clicking button 2 unchecks button 4, which shows that all six buttons act as one exclusive
    // group.
    click(control::qualityButtons[1]);
    EXPECT_TRUE(control<QRadioButton>(control::qualityButtons[1])->isChecked());
    EXPECT_FALSE(control<QRadioButton>(control::qualityButtons[3])->isChecked());
}

TEST_F(MainWindowTest, TabPagesHaveTheirCaptionsAsStoredAndTheFirstIsShown) {
    QTabWidget* pages = tabs();
    ASSERT_EQ(pages->count(), 4);
    EXPECT_EQ(pages->tabText(0), ui("解析文件"));
    EXPECT_EQ(pages->tabText(1), ui("下载列表 ")); // the trailing blank belongs to it
    EXPECT_EQ(pages->tabText(2), ui("关于软件"));
    EXPECT_EQ(pages->tabText(3), ui("设置"));
    EXPECT_EQ(pages->currentIndex(), 0);

    // Each page shows its own controls only.
    struct OnPage {
        const char* control;
        int page;
    };
    const OnPage controls[] = {{control::resultsList, 0},  {control::statusLine, 0},
                               {control::downloadList, 1}, {control::downloadStateLabel, 1},
                               {control::pauseButton, 1},  {control::aboutText, 2},
                               {control::serviceBox, 3}};
    // Each page is made current in turn. A listed control must be visible exactly when its own
    // page is current, and hidden on the other three.
    for (int shown = 0; shown < 4; ++shown) {
        pages->setCurrentIndex(shown);
        for (const OnPage& expected : controls)
            EXPECT_EQ(control(expected.control)->isVisible(), expected.page == shown)
                << expected.control << " with page " << shown << " shown";
    }
}

TEST_F(MainWindowTest, ListsShowTheirColumnsInReportViewAndSelectWholeRows) {
    struct Columns {
        const char* list;
        std::vector<std::pair<const char*, int>> columns;
    };
    // The pairs are the header caption and width. A width of 1 for the results list's third column
    // keeps it nearly hidden.
    const Columns lists[] = {
        {control::resultsList, {{"ID", 50}, {"视频标题", 150}, {"视频标示", 1}, {"下载地址", 279}}},
        {control::downloadList,
         {{"ID", 30}, {"视频标题", 143}, {"文件大小", 70}, {"下载地址", 160}, {"完成状态", 70}}},
    };
    for (const Columns& expected : lists) {
        SCOPED_TRACE(expected.list);
        QTreeWidget* widget = list(expected.list);
        ASSERT_EQ(widget->columnCount(), static_cast<int>(expected.columns.size()));
        EXPECT_FALSE(widget->isHeaderHidden());
        EXPECT_EQ(widget->topLevelItemCount(), 0);
        const int last = widget->columnCount() - 1;
        for (int column = 0; column <= last; ++column) {
            const auto& [header, width] = expected.columns[static_cast<std::size_t>(column)];
            EXPECT_EQ(widget->headerItem()->text(column), ui(header));
            // The last column takes the space left.
            if (column < last)
                EXPECT_EQ(widget->header()->sectionSize(column), width) << header;
            else
                EXPECT_GE(widget->header()->sectionSize(column), width) << header;
        }
        // Together the columns span the viewport exactly, so there is no blank area and no
        // horizontal scroll.
        EXPECT_EQ(widget->header()->length(), widget->viewport()->width());
    }

    addLessons({{"first", "11", "a"}, {"second", "12", "b"}});
    // A click on a single cell (row 1, column 0) must select that one row.
    clickRow(control::resultsList, 1, 0);
    QTreeWidget* results = list(control::resultsList);
    ASSERT_EQ(results->selectedItems().size(), 1);
    EXPECT_EQ(results->selectedItems().front(), results->topLevelItem(1));
    // The whole row, every column, is selected.
    EXPECT_EQ(results->selectionModel()->selectedIndexes().size(), 4);
}

// Made larger, the window gives the room to the lists, the address and folder boxes and
// the status lines; the buttons keep their distance to the edges. It cannot be made
// smaller than it opens.
TEST_F(MainWindowTest, MadeLargerItGrowsTheListsTheBoxesAndTheStatusLines) {
    constexpr int wider = 240;
    constexpr int taller = 110;
    window().resize(492 + wider, 505 + taller);
    // On the offscreen platform the resize may arrive later, so the test waits until the new size
    // is applied.
    ASSERT_TRUE(waitUntil([&] { return window().size() == QSize(492 + wider, 505 + taller); }));
    // The address column's width at the open size, as stored for the results list in the test
    // above.
    const int addressColumnBefore = 279;

    struct Grown {
        const char* name;
        Parent parent;
        QRect geometry; // at the larger size
    };
    // At +240 by +110, lists, boxes and status lines stretch. Controls at the right edge move
    // right by 240, and those near the bottom move down by 110. The download state label keeps its
    // place.
    const Grown grown[] = {
        {control::addressBox, Parent::Window, {2, 0, 278 + wider, 32}},
        {control::qualityGroup, Parent::Window, {280 + wider, -5, 160, 40}},
        {control::parseButton, Parent::Window, {440 + wider, 3, 40, 29}},
        {control::tabs, Parent::Window, {1, 32, 488 + wider, 472 + taller}},
        {control::resultsList, Parent::Tabs, {2, 24, 488 + wider, 368 + taller}},
        {control::deleteFailedButton, Parent::Tabs, {24, 400 + taller, 112, 32}},
        {control::statusLine, Parent::Tabs, {8, 441 + taller, 464 + wider, 24}},
        {control::downloadList, Parent::Tabs, {0, 24, 488 + wider, 376 + taller}},
        {control::saveFolderBox, Parent::Tabs, {8, 408 + taller, 128 + wider, 24}},
        {control::browseButton, Parent::Tabs, {144 + wider, 408 + taller, 48, 24}},
        {control::pauseButton, Parent::Tabs, {416 + wider, 408 + taller, 48, 24}},
        {control::downloadStateLabel, Parent::Tabs, {256, 0, 160, 24}},
        {control::speedLine, Parent::Tabs, {8, 440 + taller, 464 + wider, 24}},
    };
    for (const Grown& expected : grown) {
        QWidget* widget = control(expected.name);
        ASSERT_NE(widget, nullptr);
        showPageOf(widget);
        EXPECT_EQ(geometryInParent(widget, expected.parent), expected.geometry) << expected.name;
    }
    // The addresses' column takes the room the list gained.
    EXPECT_GE(list(control::resultsList)->header()->sectionSize(3), addressColumnBefore + wider);
    // The title column stays at 150 while the address column takes the gained width.
    EXPECT_EQ(list(control::resultsList)->header()->sectionSize(1), 150);

    // A request below the minimum size is clamped, so the window never gets smaller than it opens.
    window().resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_GE(window().width(), 492);
    EXPECT_GE(window().height(), 505);
}

// Every cell and status line can be read whole, however narrow its column or label.
TEST_F(MainWindowTest, EveryCellAndStatusLineHasItsWholeTextAsTooltip) {
    const std::string longTitle =
        "第二讲 从零开始：一个很长很长的课程标题，窄窄的列放不下它的全部文字";
    addDownloads({{longTitle, "102", "addr"}});
    // Both lists get a title too long for its column. The results row also carries the failure
    // marker.
    addLessons({{longTitle, "101", "解析失败"}});
    // The download row is marked failed with the foreign-file engine code, so that its completion
    // cell shows a failure text.
    session().updateDownload(session().downloads()[0].id, [](DownloadRow& row) {
        row.outcome = DownloadOutcome::failed;
        row.problem = DownloadProblem::engine;
        row.failureCode = DLENGINE_FAILURE_FOREIGN_FILE;
    });
    // The status is stored in code page 936 through utf8ToCp936, and the window must show it
    // decoded.
    session().setStatus(utf8ToCp936("解析失败：无法访问课程服务 127.0.0.1:9（无法连接）"));
    // A downloading state with speed and queue figures fills the two download labels. Otherwise
    // their tooltips would compare empty against empty.
    DownloadStatus status;
    status.state = DownloadState::downloading;
    status.speed = SpeedFigures{262144, 3, 5};
    status.position = QueuePosition{3, 60};
    session().setDownloadStatus(status);
    window().showSession();

    for (const char* name : {control::resultsList, control::downloadList}) {
        QTreeWidgetItem* row = list(name)->topLevelItem(0);
        ASSERT_NE(row, nullptr) << name;
        // Every cell's tooltip repeats its full text, whatever the column's width.
        for (int column = 0; column < list(name)->columnCount(); ++column)
            EXPECT_EQ(row->toolTip(column), row->text(column)) << name << " column " << column;
        EXPECT_EQ(row->toolTip(1), ui(longTitle.c_str()));
    }
    // The completion cell's text, and so its tooltip, is the message for the foreign-file failure
    // code.
    EXPECT_EQ(list(control::downloadList)->topLevelItem(0)->toolTip(4),
              ui("下载失败：同名文件已存在且内容不同"));
    for (const char* name :
         {control::statusLine, control::downloadStateLabel, control::speedLine}) {
        // The labels must be non-empty, so that the tooltip comparison tests something.
        auto label = control<QLabel>(name);
        EXPECT_FALSE(label->text().isEmpty()) << name;
        EXPECT_EQ(label->toolTip(), label->text()) << name;
    }
}

TEST_F(MainWindowTest, AddressBoxHoldsTheSampleCourseOnTheGivenHost) {
    EXPECT_EQ(control<QLineEdit>(control::addressBox)->text(),
              ui("http://127.0.0.1:9/course/introduction/1455026.htm"));
}

TEST_F(MainWindowTest, TimerIsStoppedWithPeriodZero) {
    // The download timer is found by its object name and must be stopped with interval 0 until a
    // download starts.
    auto timer = window().findChild<QTimer*>(ui(control::downloadTimer));
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(timer->interval(), 0);
}

TEST_F(MainWindowTest, SaveFolderShowsTheProgramsDirectory) {
    const QString shown = control<QLineEdit>(control::saveFolderBox)->text();
    // The save folder defaults to the program's own directory, with no trailing slash.
    EXPECT_EQ(shown, QCoreApplication::applicationDirPath());
    EXPECT_FALSE(shown.endsWith(QLatin1Char('/')));
}

TEST_F(MainWindowTest, AboutPageNamesTheProgramAndItsLicence) {
    auto about = control<QLabel>(control::aboutText);
    ASSERT_NE(about, nullptr);
    // COURSEDL_TEST_VERSION comes from the test build settings, and the about text must contain
    // it.
    EXPECT_TRUE(about->text().contains(ui(COURSEDL_TEST_VERSION)));
    EXPECT_TRUE(about->text().contains(ui("GPL-3.0-or-later")));
}

TEST_F(MainWindowTest, EngineIsInitialisedOnCreationAndUninitialisedOnceOnDestruction) {
    // The fixture's window has been created: one XL_Init per window so far.
    const int initsBefore = testEngineInitCalls();
    const int unInitsBefore = testEngineUnInitCalls();
    EXPECT_EQ(initsBefore, unInitsBefore + 1);
    destroyWindow();
    // Destroying the window uninitialises the engine once and does not initialise it again.
    EXPECT_EQ(testEngineInitCalls(), initsBefore);
    EXPECT_EQ(testEngineUnInitCalls(), unInitsBefore + 1);
}
