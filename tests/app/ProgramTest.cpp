// Start-up and exit: the program's directory, the global state and its exit routine,
// the whole program path ending with exit code 0 while a parsing worker waits for a
// service that never answers, and the course service the command line or the
// environment names reaching the window's 解析.

#include "tests/app/GuiTestBase.h"
#include "tests/app/TestEngine.h"
#include "tests/support/LoopbackListener.h"

#include "app/ControlNames.h"
#include "app/ProgramDirectory.h"
#include "app/Startup.h"
#include "app/WindowCommandLine.h"
#include "course/ServiceHost.h"
#include "download/EngineLoader.h"
#include "sandbox/CourseSandbox.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <iostream>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;

TEST(ProgramDirectoryTest, IsEverythingBeforeTheLastSlash) {
    struct Case {
        const char* programFile;
        const char* directory;
    };
    const Case cases[] = {
        {"/opt/coursedl/bin/coursedl", "/opt/coursedl/bin"},
        {"/home/用户/工具/coursedl", "/home/用户/工具"},
        {"/coursedl", "/"}, // the root folder shows as "/", not as nothing
        {"/a b/c", "/a b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(programDirectory(QString::fromUtf8(c.programFile)),
                  QString::fromUtf8(c.directory))
            << c.programFile;
}

TEST(GlobalStateTest, StartsEmptyWithBothRecordsAndIsReleasedByTheExitRoutine) {
    auto state = createGlobalState();
    EXPECT_EQ(state->currentTaskHandle, 0);
    EXPECT_NE(state->taskInfo, nullptr);
    EXPECT_NE(state->taskParam, nullptr);

    state->fileName = "lesson.mp4";
    runExitRoutine(*state);
    EXPECT_EQ(state->taskInfo, nullptr);
    EXPECT_EQ(state->taskParam, nullptr);
    EXPECT_EQ(state->fileName, "");
    runExitRoutine(*state); // a second run finds nothing left
}

namespace {

// Reports the engine calls as the process ends.
void reportEngineCalls() {
    std::fprintf(stderr, "XL_Init %d XL_UnInit %d\n", testEngineInitCalls(),
                 testEngineUnInitCalls());
    std::fflush(stderr);
}

// The program's path from the window on, closed while a parsing worker waits for the
// course service.
[[noreturn]] void closeWhileAWorkerWaits() {
    alarm(30); // a program that hangs instead of ending dies of SIGALRM and fails the test
    dlengine::setLibraryName(
        (QCoreApplication::applicationDirPath() + QStringLiteral("/libapptestengine.so"))
            .toStdString());
    static auto state = createGlobalState();
    registerExitRoutine(*state);
    std::at_quick_exit(reportEngineCalls);
    // A course service that takes connections and never answers.
    static LoopbackListener silentService;
    runMainWindowUntilClosed(*state, silentService.host(), [](MainWindow& window) {
        QTimer::singleShot(0, &window, [&window] {
            window.findChild<QAbstractButton*>(QString::fromUtf8(control::parseButton))->click();
            // The worker has sent its request and waits for the reply.
            while (window.session().courseId().empty())
                std::this_thread::sleep_for(1ms);
            window.close();
        });
    });
}

} // namespace

TEST(ProgramExitDeathTest, ClosingTheWindowEndsTheProgramWithZeroWhileAWorkerWaits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closeWhileAWorkerWaits(), ::testing::ExitedWithCode(0), "XL_Init 1 XL_UnInit 1");
}

namespace {

enum class NamedBy { option, environment };

// The window's start-up as the program goes through it, with the service named by
// --service or COURSEDL_SERVICE: the course sandbox on a free port, or a port where
// nothing listens. Presses 解析 on the sample address the window shows and reports on
// standard error whether the address box and the status line are as they should be.
[[noreturn]] void parseFromTheNamedService(NamedBy namedBy, bool serviceRuns) {
    alarm(60);
    dlengine::setLibraryName(
        (QCoreApplication::applicationDirPath() + QStringLiteral("/libapptestengine.so"))
            .toStdString());
    SandboxOptions options;
    options.port = 0;
    static CourseSandbox sandbox(options);
    if (!sandbox.start())
        std::_Exit(3);
    const std::string closed = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    const std::string service = serviceRuns ? sandbox.host() : closed;

    std::vector<std::string> arguments{"coursedl"};
    if (namedBy == NamedBy::option) {
        arguments.insert(arguments.end(), {"--service", service});
        unsetenv(courseServiceVariable);
    } else {
        setenv(courseServiceVariable, service.c_str(), 1);
    }
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    const WindowCommandLine command =
        parseWindowCommandLine(static_cast<int>(argv.size()), argv.data(),
                               std::getenv(courseServiceVariable), closed, std::cout, std::cerr);
    if (command.exitStatus)
        std::_Exit(3);

    static auto state = createGlobalState();
    registerExitRoutine(*state);
    const QString shownService = QString::fromStdString(service);
    const QString expected =
        serviceRuns ? QStringLiteral("解析完成共解析到： 5 个文件。双击可以单个加入下载列表")
                    : QStringLiteral("解析失败：无法访问课程服务 %1（无法连接）").arg(shownService);
    // The build's host stands for a closed port too: only a service the command line or
    // the environment named leads to the sandbox.
    runMainWindowUntilClosed(
        *state, command.namedService.value_or(closed),
        [expected, shownService](MainWindow& window) {
            QTimer::singleShot(0, &window, [&window, expected, shownService] {
                const QString address =
                    window.findChild<QLineEdit*>(QString::fromUtf8(control::addressBox))->text();
                const bool addressRight =
                    address.startsWith(QStringLiteral("http://%1/").arg(shownService));
                window.findChild<QAbstractButton*>(QString::fromUtf8(control::parseButton))
                    ->click();
                auto* status = window.findChild<QLabel*>(QString::fromUtf8(control::statusLine));
                // A status line that never ends shows as it is and fails the comparison.
                (void)QTest::qWaitFor(
                    [status] {
                        return status->text().startsWith(QStringLiteral("解析完成")) ||
                               status->text().startsWith(QStringLiteral("解析失败"));
                    },
                    30000);
                std::fprintf(stderr, "address box: %s\nstatus line: %s\n%s\n",
                             address.toUtf8().constData(), status->text().toUtf8().constData(),
                             addressRight && status->text() == expected ? "both are right"
                                                                        : "NOT right");
                window.close();
            });
        });
}

} // namespace

TEST(NamedServiceDeathTest, TheOptionOrTheEnvironmentLeadsTheWindowToTheService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (NamedBy namedBy : {NamedBy::option, NamedBy::environment}) {
        SCOPED_TRACE(namedBy == NamedBy::option ? "--service" : "COURSEDL_SERVICE");
        EXPECT_EXIT(parseFromTheNamedService(namedBy, true), ::testing::ExitedWithCode(0),
                    "解析完成共解析到： 5 个文件.*\nboth are right\n");
        EXPECT_EXIT(parseFromTheNamedService(namedBy, false), ::testing::ExitedWithCode(0),
                    "无法访问课程服务 127.0.0.1:[0-9]+（无法连接）\nboth are right\n");
    }
}
