#pragma once
// A test fixture with the real main window: it points the download engine loader at
// the counting test engine (once per test program), creates the course session, the
// download controller and a MainWindow for a given web host, shows it
// (QT_QPA_PLATFORM=offscreen) and destroys it after the test. Controls are found by their
// form names; clicks and double-clicks are real mouse events through QTest.
//
// Link the library guitestbase: it also brings a main() that creates the QApplication.

#include "app/ControlNames.h"
#include "app/MainWindow.h"
#include "core/CourseSession.h"
#include "download/DownloadController.h"
#include "download/GlobalState.h"

#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTreeWidget;

class GuiTestBase : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The course platform's host the window is made for; by default one where nothing
    // listens. Override to point the window at a sandbox.
    virtual std::string webHost() const;
    // What the window is made with: by default the build's service is webHost(), none
    // is named and nothing is kept. Override to give it settings.
    virtual WindowSetup windowSetup() const;
    // The engine library for the whole test program (the loader opens it once): by
    // default the counting test engine that lies beside the test program.
    virtual std::string engineLibrary() const;

    MainWindow& window() const { return *window_; }
    CourseSession& session() const { return *session_; }
    std::shared_ptr<CourseSession> sharedSession() const { return session_; }
    DownloadController& controller() const { return *downloads_; }
    GlobalState& state() const { return *state_; }
    // Destroys the window now (as closing it does); TearDown then has nothing to do.
    void destroyWindow();
    // Destroys the window, the controller and the session, and makes them anew as the
    // program's next start does.
    void restartWindow();

    // The control with this form name (UTF-8), or nullptr with a test failure.
    template <typename Control = QWidget> Control* control(const char* name) const {
        auto found = window_->findChild<Control*>(QString::fromUtf8(name));
        if (!found)
            ADD_FAILURE() << "no control named " << name;
        return found;
    }
    QTreeWidget* list(const char* name) const;

    // Brings the control's tab page to the front, then clicks its middle.
    void click(const char* button);
    // Page controls are children of control::tabs with their page number in the property
    // "tabPage"; this makes their page the current one.
    void showPageOf(QWidget* control);
    void clickRow(const char* list, int row, int column = 1);
    void doubleClickRow(const char* list, int row, int column = 1);
    // A double-click below the last row.
    void doubleClickEmptySpace(const char* list);

    struct Lesson {
        std::string titleUtf8;
        std::string lessonId;
        std::string address; // column 3 as it stands (a scrambled address, the marker, ...)
    };
    // Lessons as a parse leaves them in the session, shown in the results list at once;
    // of the course `courseId` when it is given (else of no known course).
    std::vector<RowId> addLessons(const std::vector<Lesson>& lessons,
                                  const std::string& courseId = {});
    // Download rows as the list commands make them from such lessons; the results list
    // is left empty.
    void addDownloads(const std::vector<Lesson>& lessons);
    // A cell as UTF-8 text.
    std::string cellUtf8(const char* list, int row, int column) const;
    int rowCount(const char* list) const;
    // Waits, handling events, until `done` holds; false after a few seconds.
    bool waitUntil(const std::function<bool()>& done, int milliseconds = 15000) const;

    // Runs `answer` on the next modal dialog (message box, folder dialog) as soon as it
    // is open; the answer must close it. Gives up after a few seconds.
    void whenModalOpens(std::function<void(QWidget*)> answer);

    static QString ui(const char* utf8) { return QString::fromUtf8(utf8); }

private:
    std::unique_ptr<GlobalState> state_;
    std::shared_ptr<CourseSession> session_;
    std::unique_ptr<DownloadController> downloads_;
    std::unique_ptr<MainWindow> window_;
};
