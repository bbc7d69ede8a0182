// Qt's own texts: the translation chosen for a locale, and the buttons of the window's
// dialogs in Chinese.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"

#include "app/QtTranslations.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

namespace {

// Qt's installed translation folder; the cases below expect its qtbase files to be there.
QString qtTranslationsFolder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

// A locale with its own file gets it, a country without one falls back to its language's file, and
// a locale with no translation at all falls back to zh_CN.
TEST(QtTranslationTest, IsTheSystemLocalesOrElseSimplifiedChinese) {
    struct Case {
        const char* locale;
        const char* file;
    };
    const Case cases[] = {
        {"zh_CN", "qtbase_zh_CN.qm"},
        {"zh_TW", "qtbase_zh_TW.qm"},
        {"de_AT", "qtbase_de.qm"}, // the language's when the country has none
        {"pt_BR", "qtbase_pt_BR.qm"},
        {"C", "qtbase_zh_CN.qm"},     // no translation: the interface's Chinese
        {"sw_KE", "qtbase_zh_CN.qm"}, // the same
    };
    for (const Case& c : cases) {
        auto translator =
            loadQtTranslation(QLocale(QString::fromUtf8(c.locale)), qtTranslationsFolder());
        ASSERT_NE(translator, nullptr) << c.locale;
        // Only the file name is compared, since the folder depends on where Qt is installed.
        EXPECT_EQ(QFileInfo(translator->filePath()).fileName(), QString::fromUtf8(c.file))
            << c.locale;
    }
}

TEST(QtTranslationTest, NoneWhereThereAreNoTranslations) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // With no files at all, not even the zh_CN fallback can load, so no translator comes back.
    EXPECT_EQ(loadQtTranslation(QLocale(QStringLiteral("zh_CN")), empty.path()), nullptr);
}

class QtTextsInTheWindowTest : public GuiTestBase {};

TEST_F(QtTextsInTheWindowTest, AMessageBoxsButtonReadsInChinese) {
    QStringList buttonTexts;
    bool answered = false;
    // A message box has its button texts recorded and is accepted; any other modal is just closed.
    // Either way `answered` is set, so an unexpected dialog fails the comparison below instead of
    // timing out the wait.
    whenModalOpens([&](QWidget* modal) {
        if (auto box = qobject_cast<QMessageBox*>(modal)) {
            for (QAbstractButton* button : box->buttons())
                buttonTexts << button->text();
            box->accept();
        } else {
            modal->close();
        }
        answered = true;
    });
    click(control::downloadButton); // with an empty download list: "无下载任务"
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
    EXPECT_EQ(buttonTexts, QStringList{ui("确定")});
}

TEST_F(QtTextsInTheWindowTest, TheFolderDialogsButtonsReadInChinese) {
    QStringList buttonTexts;
    bool answered = false;
    whenModalOpens([&](QWidget* modal) {
        // Without a button box the list stays empty, and the size check fails while showing the
        // texts that were found.
        if (auto buttons = modal->findChild<QDialogButtonBox*>()) {
            for (QAbstractButton* button : buttons->buttons())
                buttonTexts << button->text();
        }
        qobject_cast<QDialog*>(modal)->reject();
        answered = true;
    });
    click(control::browseButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered; }, 5000));
    ASSERT_EQ(buttonTexts.size(), 2) << buttonTexts.join(u'|').toStdString();
    // The first button is checked only by how it starts; the second is checked in full.
    EXPECT_TRUE(buttonTexts[0].startsWith(ui("选择"))) << buttonTexts[0].toStdString();
    EXPECT_EQ(buttonTexts[1], ui("取消"));
}

} // namespace
