/*
 * Builds and drives the real main window for each window test. SetUp chooses the engine library
 * once per process, makes a fresh GlobalState, then restartWindow builds the session, the
 * controller and the window, in that order. destroyWindow removes them in reverse. The click
 * helpers bring a control's tab page forward and send real QTest mouse events. The session is
 * filled through the same parse-run calls a parse makes: beginParse, listLessons, then
 * resolveAddress. whenModalOpens polls for the next modal dialog on a timer.
 */
#include "tests/app/GuiTestBase.h"

#include "app/ControlNames.h"
#include "app/Startup.h"
#include "course/ParseWorkers.h"
#include "download/EngineLoader.h"
#include "text/Codepage.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

void GuiTestBase::SetUp() {
    // The static is set only on the first SetUp of the process, so the first fixture's
    // engineLibrary() is the one used; overriding it in a later fixture changes nothing.
    static const bool engineChosen = [this] {
        dlengine::setLibraryName(engineLibrary());
        return true;
    }();
    (void)engineChosen;
    // Each test gets a new GlobalState, while restartWindow within a test keeps it and renews only
    // the session, the controller and the window.
    state_ = createGlobalState();
    restartWindow();
}

void GuiTestBase::restartWindow() {
    // The window is made with a reference to *downloads_, and destroyWindow drops the window
    // before the controller.
    destroyWindow();
    session_ = std::make_shared<CourseSession>();
    // As the program makes it: a refused address is asked for anew from the service.
    downloads_ = std::make_unique<DownloadController>(
        session_, *state_, std::make_shared<ServiceAddressSource>(session_));
    window_ = std::make_unique<MainWindow>(session_, *downloads_, windowSetup());
    window_->show();
    // ASSERT returns only from restartWindow, so the calling SetUp or test goes on with an
    // unexposed window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
}

void GuiTestBase::TearDown() {
    destroyWindow();
}

void GuiTestBase::destroyWindow() {
    window_.reset();
    downloads_.reset();
    // Lets deferred deletions (sound effects, dialogs) run before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

std::string GuiTestBase::webHost() const {
    return "127.0.0.1:9";
}

WindowSetup GuiTestBase::windowSetup() const {
    // The other two fields stay empty: no named service and no kept-list folder.
    return {webHost(), {}, {}};
}

std::string GuiTestBase::engineLibrary() const {
    return (QCoreApplication::applicationDirPath() + QStringLiteral("/libapptestengine.so"))
        .toStdString();
}

QTreeWidget* GuiTestBase::list(const char* name) const {
    return control<QTreeWidget>(name);
}

void GuiTestBase::showPageOf(QWidget* widget) {
    // Page controls carry their page number; the others are always on show.
    const QVariant page = widget->property("tabPage");
    if (page.isValid())
        window_->findChild<QTabWidget*>(ui(control::tabs))->setCurrentIndex(page.toInt());
}

void GuiTestBase::click(const char* button) {
    QWidget* widget = control(button);
    ASSERT_NE(widget, nullptr);
    showPageOf(widget);
    // Clicks land on the middle of the control's own rect, in widget coordinates.
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

namespace {
QPoint cellCentre(QTreeWidget* list, int row, int column) {
    // visualRect is in viewport coordinates, which is why the clicks go to viewport().
    return list->visualRect(list->model()->index(row, column)).center();
}
} // namespace

void GuiTestBase::clickRow(const char* listName, int row, int column) {
    QTreeWidget* target = list(listName);
    ASSERT_NE(target, nullptr);
    showPageOf(target);
    QTest::mouseClick(target->viewport(), Qt::LeftButton, {}, cellCentre(target, row, column));
}

void GuiTestBase::doubleClickRow(const char* listName, int row, int column) {
    QTreeWidget* target = list(listName);
    ASSERT_NE(target, nullptr);
    showPageOf(target);
    const QPoint at = cellCentre(target, row, column);
    // A real double-click: the first click selects the row, the second is the double.
    QTest::mouseClick(target->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(target->viewport(), Qt::LeftButton, {}, at);
}

void GuiTestBase::doubleClickEmptySpace(const char* listName) {
    QTreeWidget* target = list(listName);
    ASSERT_NE(target, nullptr);
    showPageOf(target);
    // Half the width and 4 pixels above the viewport's bottom edge; the assertion stops the test
    // if a row covers that point.
    const QPoint at(target->viewport()->width() / 2, target->viewport()->height() - 4);
    ASSERT_FALSE(target->indexAt(at).isValid()) << "the list is too full to find empty space";
    QTest::mouseDClick(target->viewport(), Qt::LeftButton, {}, at);
}

std::vector<RowId> GuiTestBase::addLessons(const std::vector<Lesson>& lessons,
                                           const std::string& courseId) {
    const ParseRunId run = session_->beginParse();
    if (!courseId.empty())
        session_->setCourseId(run, courseId);
    std::vector<CourseSession::ListedLesson> listed;
    for (const Lesson& lesson : lessons)
        listed.push_back({utf8ToCp936(lesson.titleUtf8), lesson.lessonId});
    const std::vector<RowId> ids =
        session_->listLessons(run, listed).value_or(std::vector<RowId>{});
    for (std::size_t i = 0; i < ids.size(); ++i)
        session_->resolveAddress(run, ids[i], utf8ToCp936(lessons[i].address), ".mp4");
    window_->showSession();
    return ids;
}

void GuiTestBase::addDownloads(const std::vector<Lesson>& lessons) {
    // Each lesson goes through its own parse run, and its only row is added to the downloads. The
    // final empty parse run clears the results list.
    for (const Lesson& lesson : lessons)
        session_->addLessonToDownloads(addLessons({lesson}).front());
    session_->clearLessons(session_->beginParse());
    window_->showSession();
}

std::string GuiTestBase::cellUtf8(const char* listName, int row, int column) const {
    QTreeWidget* target = list(listName);
    if (!target || row < 0 || row >= target->topLevelItemCount())
        return "<no row " + std::to_string(row) + ">";
    return target->topLevelItem(row)->text(column).toStdString();
}

int GuiTestBase::rowCount(const char* listName) const {
    QTreeWidget* target = list(listName);
    return target ? target->topLevelItemCount() : -1;
}

bool GuiTestBase::waitUntil(const std::function<bool()>& done, int milliseconds) const {
    return QTest::qWaitFor(done, milliseconds);
}

void GuiTestBase::whenModalOpens(std::function<void(QWidget*)> answer) {
    auto poll = new QTimer(window_.get());
    // With ticks of 10 ms, 500 ticks gives up after about 5 s. The count lives in a shared int
    // because the lambda is not mutable.
    auto deadline = std::make_shared<int>(500);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, answer = std::move(answer)] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            poll->deleteLater();
            // The timer stops before answer runs, so it cannot fire again and answer a second time
            // while answer handles events.
            poll->stop();
            answer(modal);
        } else if (--*deadline == 0) {
            poll->stop();
            poll->deleteLater();
            // A timeout is recorded as a non-fatal failure in the running test, and the timer is
            // deleted.
            ADD_FAILURE() << "no modal dialog opened";
        }
    });
    poll->start(10);
}
