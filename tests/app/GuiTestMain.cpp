// main() of the window tests: one QApplication for the whole test program, with Qt's own
// texts translated as the program has them, a D-Bus session bus of its own and a
// settings folder of its own: nothing the windows send or keep reaches the desktop or
// the settings of whoever runs the tests.

#include "app/QtTranslations.h"
#include "tests/app/PrivateSessionBus.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// A death test's child runs the test program again: it keeps its parent's bus and folder.
bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test"))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<PrivateSessionBus> bus;
    std::optional<QTemporaryDir> config;
    if (!isDeathTestChild(argc, argv)) {
        bus.emplace();
        config.emplace();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config->path()));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Whatever the caller's language, the windows are tested in the C locale, for which
    // Qt has no translation, so its texts come in the Chinese of the fallback.
    qunsetenv("LANGUAGE");
    qputenv("LC_ALL", "C.UTF-8");
    QApplication application(argc, argv);
    installQtTranslations();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
