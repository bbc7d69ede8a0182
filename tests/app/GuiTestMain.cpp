// main() of the window tests: one QApplication for the whole test program, with Qt's own
// texts translated as the program has them.

#include "app/QtTranslations.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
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
