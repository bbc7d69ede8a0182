// What the window keeps from one run to the next: the settings file on its own (kept
// values, a damaged or unreadable file, values that make no sense), and the window that
// remembers them over a restart, with a settings folder of the test's own.

#include "app/ControlNames.h"
#include "tests/app/GuiTestBase.h"

#include "app/MainWindow.h"
#include "app/Settings.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/TinyProxy.h"
#include "text/Codepage.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

namespace {

// A settings folder of the test's own in XDG_CONFIG_HOME, for as long as it lives.
class ConfigHome final {
public:
    ConfigHome() : before_(qgetenv("XDG_CONFIG_HOME")) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder_.path()));
    }
    ~ConfigHome() { qputenv("XDG_CONFIG_HOME", before_); }
    ConfigHome(const ConfigHome&) = delete;
    ConfigHome& operator=(const ConfigHome&) = delete;

    QString path() const { return folder_.path(); }
    QString file() const { return folder_.path() + QStringLiteral("/coursedl/coursedl.conf"); }
    void write(const QByteArray& contents) const {
        QDir().mkpath(QFileInfo(file()).path());
        QFile out(file());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(contents);
    }

private:
    QTemporaryDir folder_;
    QByteArray before_;
};

// The bytes of a literal, zero bytes included.
template <std::size_t N> QByteArray bytes(const char (&text)[N]) {
    return QByteArray(text, N - 1);
}

// Standard error while `run` runs, in lines.
QStringList stderrLinesOf(const std::function<void()>& run) {
    testing::internal::CaptureStderr();
    run();
    return QString::fromStdString(testing::internal::GetCapturedStderr())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void expectDefaults(const Settings& settings) {
    EXPECT_EQ(settings.saveFolder(), QString());
    EXPECT_EQ(settings.quality(), 4);
    EXPECT_TRUE(settings.windowGeometry().isEmpty());
    EXPECT_TRUE(settings.resultColumnWidths().empty());
    EXPECT_TRUE(settings.downloadColumnWidths().empty());
    EXPECT_EQ(settings.service(), "");
    EXPECT_EQ(settings.fileNaming(), FileNaming{});
    EXPECT_TRUE(settings.notifyWhenPassEnds());
    EXPECT_FALSE(settings.minimizeToTrayOnClose());
    EXPECT_EQ(settings.jobs(), 1);
    EXPECT_EQ(settings.speedLimitKib(), 0);
}

TEST(SettingsFileTest, IsTheCoursedlFileInTheXdgConfigHome) {
    const ConfigHome home;
    EXPECT_EQ(Settings::userFile(), home.file());
}

TEST(SettingsFileTest, KeepsEveryValueAndStartsTheFileWhereThereIsNone) {
    const ConfigHome home;
    {
        Settings first(Settings::userFile());
        expectDefaults(first);
        first.setSaveFolder(QStringLiteral("/home/用户/课程, 2024"));
        first.setQuality(2);
        first.setWindowGeometry(bytes("\x01\x02geometry\x00"));
        first.setResultColumnWidths({60, 200, 1});
        first.setDownloadColumnWidths({30, 250, 80, 120});
        first.setService("course.example:8080");
        first.setFileNaming({true, true});
        first.setNotifyWhenPassEnds(false);
        first.setJobs(5);
        first.setSpeedLimitKib(512);
        EXPECT_TRUE(first.save());
    }
    ASSERT_TRUE(QFile::exists(home.file()));
    QStringList said;
    std::unique_ptr<Settings> second;
    said = stderrLinesOf([&] { second = std::make_unique<Settings>(Settings::userFile()); });
    EXPECT_TRUE(said.isEmpty()) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(second->saveFolder(), QStringLiteral("/home/用户/课程, 2024"));
    EXPECT_EQ(second->quality(), 2);
    EXPECT_EQ(second->windowGeometry(), bytes("\x01\x02geometry\x00"));
    EXPECT_EQ(second->resultColumnWidths(), (std::vector<int>{60, 200, 1}));
    EXPECT_EQ(second->downloadColumnWidths(), (std::vector<int>{30, 250, 80, 120}));
    EXPECT_EQ(second->service(), "course.example:8080");
    EXPECT_EQ(second->fileNaming(), (FileNaming{true, true}));
    EXPECT_FALSE(second->notifyWhenPassEnds());
    EXPECT_EQ(second->jobs(), 5);
    EXPECT_EQ(second->speedLimitKib(), 512);

    // Nothing that is no service host, quality or set of widths is taken.
    second->setService("http://course.example/");
    second->setQuality(9);
    second->setResultColumnWidths({1, 2});
    EXPECT_EQ(second->service(), "course.example:8080");
    EXPECT_EQ(second->quality(), 2);
    EXPECT_TRUE(second->resultColumnWidths().empty());
}

TEST(SettingsFileTest, ADamagedFileGivesTheDefaultsAndOneLineAndIsMovedAside) {
    const ConfigHome home;
    const QByteArray damaged = bytes("[download\nquality=2\n\x00\x01\x02");
    home.write(damaged);
    std::unique_ptr<Settings> settings;
    const QStringList said =
        stderrLinesOf([&] { settings = std::make_unique<Settings>(Settings::userFile()); });
    expectDefaults(*settings);
    ASSERT_EQ(said.size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(said[0].contains(home.file())) << said[0].toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("damaged"))) << said[0].toStdString();
    QFile aside(home.file() + QStringLiteral(".damaged"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), damaged);

    // The next save starts a clean file, which the next start reads without a word.
    settings->setQuality(5);
    EXPECT_TRUE(settings->save());
    const QStringList next = stderrLinesOf([&] { EXPECT_EQ(Settings(home.file()).quality(), 5); });
    EXPECT_TRUE(next.isEmpty());
}

TEST(SettingsFileTest, AFileThatCannotBeReadGivesTheDefaultsAndCannotBeWritten) {
    const ConfigHome home;
    ASSERT_TRUE(QDir().mkpath(home.file())); // a folder where the file should be
    std::unique_ptr<Settings> settings;
    QStringList said =
        stderrLinesOf([&] { settings = std::make_unique<Settings>(Settings::userFile()); });
    expectDefaults(*settings);
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains(home.file()));
    settings->setQuality(3);
    said = stderrLinesOf([&] { EXPECT_FALSE(settings->save()); });
    EXPECT_EQ(said.size(), 1);
    EXPECT_EQ(settings->quality(), 3); // the run goes on with what the user chose
}

TEST(SettingsFileTest, ValuesThatMakeNoSenseGiveTheirDefaultsAndOneLine) {
    const ConfigHome home;
    home.write("[download]\n"
               "jobs=9\n"
               "speedLimitKiB=-5\n"
               "quality=9\n"
               "saveFolder=/srv/videos\n"
               "[window]\n"
               "resultColumns=50 150\n"
               "downloadColumns=30 x 70 160\n"
               "[service]\n"
               "host=\"127.0.0.1:8765/dwr\"\n"
               "[naming]\n"
               "numbered=yes\n"
               "courseFolder=true\n"
               "[notification]\n"
               "passEnded=false\n");
    std::unique_ptr<Settings> settings;
    const QStringList said =
        stderrLinesOf([&] { settings = std::make_unique<Settings>(Settings::userFile()); });
    EXPECT_EQ(settings->quality(), 4);
    EXPECT_EQ(settings->jobs(), 1);
    EXPECT_EQ(settings->speedLimitKib(), 0);
    EXPECT_TRUE(settings->resultColumnWidths().empty());
    EXPECT_TRUE(settings->downloadColumnWidths().empty());
    EXPECT_EQ(settings->service(), "");
    EXPECT_EQ(settings->fileNaming(), (FileNaming{false, true}));
    // The values that make sense are kept.
    EXPECT_EQ(settings->saveFolder(), QStringLiteral("/srv/videos"));
    EXPECT_FALSE(settings->notifyWhenPassEnds());
    ASSERT_EQ(said.size(), 1);
    for (const char* key :
         {"download/jobs", "download/speedLimitKiB", "download/quality", "window/resultColumns",
          "window/downloadColumns", "service/host", "naming/numbered"})
        EXPECT_TRUE(said[0].contains(QLatin1String(key))) << key;
}

// A file that holds a proxy's password is readable by its owner alone from the moment
// the password is in it: a new file is made so, an older one is set so first.
TEST(SettingsFileTest, AProxyPasswordIsKeptInAFileOnlyItsOwnerReads) {
    const auto modeOf = [](const QString& file) {
        struct stat status {};
        return ::stat(QFile::encodeName(file).constData(), &status) == 0 ? status.st_mode & 0777
                                                                         : 0u;
    };
    for (const bool fileWasThere : {false, true}) {
        SCOPED_TRACE(fileWasThere);
        const ConfigHome home;
        if (fileWasThere) {
            home.write("[download]\nquality=5\n");
            ASSERT_TRUE(QFile::setPermissions(home.file(), QFileDevice::ReadOwner |
                                                               QFileDevice::WriteOwner |
                                                               QFileDevice::ReadOther));
        }
        Settings settings(Settings::userFile());
        settings.setProxy("http://alice:s%40cret@127.0.0.1:3128");
        settings.setProxy("socks5://127.0.0.1:1080"); // not kept
        EXPECT_EQ(settings.proxy(), "http://alice:s%40cret@127.0.0.1:3128");
        ASSERT_TRUE(settings.save());
        EXPECT_EQ(modeOf(home.file()), 0600u);
        EXPECT_EQ(Settings(Settings::userFile()).proxy(), "http://alice:s%40cret@127.0.0.1:3128");
        settings.setProxy("");
        ASSERT_TRUE(settings.save());
        EXPECT_EQ(Settings(Settings::userFile()).proxy(), "");
    }
}

TEST(CourseServiceTest, TheNamedServiceGoesBeforeTheKeptOneWhichGoesBeforeTheBuilds) {
    EXPECT_EQ(courseServiceInUse(std::string("named:1"), "kept:2", "build:3"), "named:1");
    EXPECT_EQ(courseServiceInUse(std::nullopt, "kept:2", "build:3"), "kept:2");
    EXPECT_EQ(courseServiceInUse(std::nullopt, "", "build:3"), "build:3");
}

// The window with the settings of the user's settings file, in a settings folder of the
// test's own.
class RememberingWindowTest : public GuiTestBase {
protected:
    WindowSetup windowSetup() const override {
        return {webHost(), namedService_, std::make_shared<Settings>(Settings::userFile())};
    }
    void SetUp() override {
        home_ = std::make_unique<ConfigHome>();
        GuiTestBase::SetUp();
    }
    void TearDown() override {
        GuiTestBase::TearDown();
        home_.reset();
    }

    QTabWidget* tabs() const { return control<QTabWidget>(control::tabs); }
    void showSettings() const { tabs()->setCurrentIndex(3); }
    // Types into the service box as a user does.
    void typeService(const QString& text) {
        showSettings();
        auto box = control<QLineEdit>(control::serviceBox);
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }
    QString serviceNote() const { return control<QLabel>(control::serviceNote)->text(); }

    std::unique_ptr<ConfigHome> home_;
    std::optional<std::string> namedService_;
};

TEST_F(RememberingWindowTest, WhatTheUserLeftIsThereAfterARestart) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    window().resize(700, 620);
    ASSERT_TRUE(waitUntil([&] { return window().size() == QSize(700, 620); }));
    list(control::resultsList)->header()->resizeSection(1, 240);
    list(control::downloadList)->header()->resizeSection(3, 200);
    control<QLineEdit>(control::saveFolderBox)->setText(folder.path());
    click(control::qualityButtons[5]);
    typeService(QStringLiteral("127.0.0.1:8123"));
    click(control::numberedNamesBox);
    click(control::courseFolderBox);
    click(control::notifyBox);
    control<QSpinBox>(control::jobsBox)->setValue(3);
    control<QSpinBox>(control::speedLimitBox)->setValue(256);
    ASSERT_EQ(session().fileNaming(), (FileNaming{true, true}));

    restartWindow();
    EXPECT_EQ(window().size(), QSize(700, 620));
    EXPECT_EQ(list(control::resultsList)->header()->sectionSize(1), 240);
    EXPECT_EQ(list(control::resultsList)->header()->sectionSize(2), 1); // stays out of sight
    EXPECT_EQ(list(control::downloadList)->header()->sectionSize(3), 200);
    EXPECT_EQ(control<QLineEdit>(control::saveFolderBox)->text(), folder.path());
    EXPECT_TRUE(control<QRadioButton>(control::qualityButtons[5])->isChecked());
    EXPECT_EQ(session().quality(), 6);
    EXPECT_EQ(control<QLineEdit>(control::serviceBox)->text(), QStringLiteral("127.0.0.1:8123"));
    EXPECT_EQ(window().courseService(), "127.0.0.1:8123");
    EXPECT_TRUE(control<QCheckBox>(control::numberedNamesBox)->isChecked());
    EXPECT_TRUE(control<QCheckBox>(control::courseFolderBox)->isChecked());
    EXPECT_FALSE(control<QCheckBox>(control::notifyBox)->isChecked());
    EXPECT_EQ(control<QSpinBox>(control::jobsBox)->value(), 3);
    EXPECT_EQ(control<QSpinBox>(control::speedLimitBox)->value(), 256);
    EXPECT_EQ(session().fileNaming(), (FileNaming{true, true}));
    EXPECT_TRUE(control<QLabel>(control::settingsFileNote)->text().endsWith(home_->file()));
}

TEST_F(RememberingWindowTest, ADamagedSettingsFileOpensTheWindowAsNew) {
    destroyWindow();
    home_->write(bytes("\x00\x01[window\ngeometry=@ByteArray(\x7f"));
    QStringList said = stderrLinesOf([&] { restartWindow(); });
    EXPECT_EQ(said.size(), 1) << said.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(window().size(), QSize(492, 505));
    EXPECT_TRUE(control<QRadioButton>(control::qualityButtons[3])->isChecked());
    EXPECT_EQ(control<QLineEdit>(control::saveFolderBox)->text(),
              QCoreApplication::applicationDirPath());
    EXPECT_EQ(window().courseService(), webHost());
    EXPECT_EQ(list(control::resultsList)->header()->sectionSize(1), 150);
}

TEST_F(RememberingWindowTest, AKeptFolderThatIsGoneOrUnusableGivesTheDefaultFolder) {
    QTemporaryDir parent;
    const QString gone = parent.path() + QStringLiteral("/课程");
    const QString unusable = parent.path() + QStringLiteral("/视频😀");
    ASSERT_TRUE(QDir().mkpath(unusable));
    for (const QString& kept :
         {gone, unusable, QStringLiteral("relative/folder"), QStringLiteral("/usr/bin")}) {
        control<QLineEdit>(control::saveFolderBox)->setText(kept);
        restartWindow();
        EXPECT_EQ(control<QLineEdit>(control::saveFolderBox)->text(),
                  QCoreApplication::applicationDirPath())
            << kept.toStdString();
    }
}

TEST_F(RememberingWindowTest, AWindowGeometryThatMakesNoSenseOpensAtTheFormSize) {
    destroyWindow();
    home_->write("[window]\ngeometry=@ByteArray(not a geometry)\n");
    restartWindow();
    EXPECT_EQ(window().size(), QSize(492, 505));
}

// The service typed into the settings page is the one the next "解析" asks; a text that
// is no service is said so and not kept.
TEST_F(RememberingWindowTest, TheNextParseAsksTheServiceOfTheSettings) {
    CourseSandbox sandbox(SandboxOptions{.port = 0});
    ASSERT_TRUE(sandbox.start());
    typeService(QString::fromStdString(sandbox.host()));
    EXPECT_TRUE(serviceNote().contains(QString::fromStdString(sandbox.host())));
    // The address box still names the build's host: the course id is what counts.
    click(control::parseButton);
    ASSERT_TRUE(waitUntil([&] { return rowCount(control::resultsList) == 5; }));
    EXPECT_FALSE(sandbox.plainCalls().empty());

    // What is no service (even where its beginning is one) is said so and not kept.
    typeService(QStringLiteral("127.0.0.1:8765/course"));
    EXPECT_TRUE(serviceNote().contains(QStringLiteral("不是课程服务的地址")));
    EXPECT_TRUE(serviceNote().contains(QString::fromStdString(sandbox.host())));
    click(control::parseButton);
    EXPECT_EQ(window().courseService(), sandbox.host());
    restartWindow();
    EXPECT_EQ(window().courseService(), sandbox.host());

    // Emptied, the build's service is used again.
    typeService(QString());
    click(control::parseButton);
    EXPECT_EQ(window().courseService(), webHost());
    sandbox.stop();
}

// The proxy typed into the settings page is what every request follows from then on; its
// password sits masked in a box of its own and shows in no text of the window.
TEST_F(RememberingWindowTest, TheProxyOfTheSettingsPageWithItsPasswordMasked) {
    showSettings();
    auto proxy = control<QLineEdit>(control::proxyBox);
    auto password = control<QLineEdit>(control::proxyPasswordBox);
    const auto type = [&](QLineEdit* box, const QString& text) {
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
        Q_EMIT box->editingFinished();
    };
    const auto note = [&] { return control<QLabel>(control::proxyNote)->text(); };
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    type(proxy, QStringLiteral("http://alice:s3cret@127.0.0.1:3128"));
    EXPECT_EQ(proxy->text(), QStringLiteral("http://alice@127.0.0.1:3128"));
    EXPECT_EQ(password->text(), QStringLiteral("s3cret"));
    EXPECT_TRUE(note().contains(QStringLiteral("127.0.0.1:3128")));
    EXPECT_EQ(session().proxyUrlFor("http://course.example/x"),
              "http://alice:s3cret@127.0.0.1:3128");
    type(password, QStringLiteral("other"));
    EXPECT_EQ(session().proxyUrlFor("https://course.example/x"),
              "http://alice:other@127.0.0.1:3128");

    type(proxy, QStringLiteral("socks5://127.0.0.1:1080"));
    EXPECT_TRUE(note().contains(QStringLiteral("不是可用的代理地址")));
    EXPECT_EQ(session().proxyUrlFor("http://course.example/x"),
              "http://alice:other@127.0.0.1:3128");

    restartWindow();
    showSettings();
    EXPECT_EQ(control<QLineEdit>(control::proxyBox)->text(),
              QStringLiteral("http://alice@127.0.0.1:3128"));
    EXPECT_EQ(control<QLineEdit>(control::proxyPasswordBox)->text(), QStringLiteral("other"));
    EXPECT_EQ(session().proxyUrlFor("http://course.example/x"),
              "http://alice:other@127.0.0.1:3128");
    for (QLabel* label : window().findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("other")))
            << label->objectName().toStdString();

    // Emptied, no proxy is set: the environment decides (none here), so direct.
    type(control<QLineEdit>(control::proxyBox), QString());
    EXPECT_EQ(session().proxyUrlFor("http://course.example/x"), "");
    EXPECT_TRUE(note().contains(QStringLiteral("未设置")));
}

// The proxy of the settings page carries the parse's calls (a real proxy's log shows
// them); one that cannot be reached is named in the status line.
TEST_F(RememberingWindowTest, TheParseGoesThroughTheProxyOfTheSettings) {
    CourseSandbox sandbox(SandboxOptions{.port = 0});
    ASSERT_TRUE(sandbox.start());
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    typeService(QString::fromStdString(sandbox.host()));
    auto proxyBox = control<QLineEdit>(control::proxyBox);
    proxyBox->setText(QString::fromStdString(proxy.url()));
    Q_EMIT proxyBox->editingFinished();
    click(control::parseButton);
    ASSERT_TRUE(waitUntil([&] { return rowCount(control::resultsList) == 5; }));
    EXPECT_TRUE(proxy.waitForRequests("POST http://" + sandbox.host() + "/dwr/call/plaincall/", 6));

    const std::string closed = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    proxyBox->setText(QString::fromStdString("http://" + closed));
    Q_EMIT proxyBox->editingFinished();
    click(control::parseButton);
    const QString expected =
        QString::fromStdString("解析失败：无法连接代理 " + closed + "（无法连接）");
    EXPECT_TRUE(waitUntil([&] { return control<QLabel>(control::statusLine)->text() == expected; }))
        << control<QLabel>(control::statusLine)->text().toStdString();
    sandbox.stop();
}

TEST_F(RememberingWindowTest, AServiceNamedAtTheStartGoesBeforeTheKeptOne) {
    typeService(QStringLiteral("kept.example:81"));
    namedService_ = "named.example:82";
    restartWindow();
    EXPECT_EQ(window().courseService(), "named.example:82");
    EXPECT_TRUE(serviceNote().contains(QStringLiteral("named.example:82")));
    EXPECT_EQ(control<QLineEdit>(control::addressBox)->text(),
              QStringLiteral("http://named.example:82/course/introduction/1455026.htm"));
}

} // namespace
