// The save folder the window starts with: the program's own folder only where downloads
// belong, else the user's download folder, else the home folder.

#include "app/ProgramDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(SystemProgramFolderTest, KnowsTheFoldersOfInstalledPrograms) {
    struct Case {
        const char* folder;
        bool system;
    };
    const Case cases[] = {
        {"/usr/bin", true},
        {"/usr/bin/", true},
        {"/bin", true},
        {"/usr/sbin", true},
        {"/usr/local/bin", true},
        {"/usr/games", true},
        {"/opt", true},
        {"/opt/coursedl/bin", true},
        {"/snap/coursedl/12/usr/bin", true},
        {"/usr/lib/x86_64-linux-gnu/coursedl", true},
        {"/usr/libexec/coursedl", true},
        {"/usr/bin/../../home/user", false}, // the clean path counts
        {"/optical/bin", false},             // a name that only starts like one
        {"/usr/binary", false},
        {"/usr/local/src/coursedl/build/bin", false},
        {"/home/user/bin", false},
        {"/home/用户/工具", false},
        {"/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSystemProgramFolder(QString::fromUtf8(c.folder)), c.system) << c.folder;
}

// A test folder with a program folder, one whose name code page 936 cannot write, a
// file, and the home folder.
class DefaultSaveFolderTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        for (const char* folder : {"课程工具", "表情\xF0\x9F\x98\x80", "home"})
            ASSERT_TRUE(QDir().mkpath(at(folder)));
        QFile file(at("a-file"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A name in the test folder; an absolute one stays as it is, "" stays empty.
    QString at(const char* name) const {
        if (name[0] == '/' || name[0] == '\0')
            return QString::fromUtf8(name);
        return root_.filePath(QString::fromUtf8(name));
    }

    QTemporaryDir root_;
};

TEST_F(DefaultSaveFolderTest, ChoosesTheFirstUsableOfProgramDownloadAndHomeFolder) {
    struct Case {
        const char* program;
        const char* download; // "": no download folder known
        const char* expected;
    };
    const Case cases[] = {
        {"课程工具", "下载", "课程工具"},
        {"no-such-folder", "下载", "下载"},
        {"a-file", "下载", "下载"},
        {"/usr/bin", "下载", "下载"}, // even where root may write
        {"/opt/coursedl/bin", "下载", "下载"},
        {"表情\xF0\x9F\x98\x80", "下载", "下载"}, // its name would send the files elsewhere
        {"/usr/bin", "a-file/下载", "home"},      // the download folder cannot be made
        {"/usr/bin", "", "home"},
        {"/usr/bin", "下载\xF0\x9F\x98\x80", "home"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(defaultSaveFolder(at(c.program), at(c.download), at("home")), at(c.expected))
            << c.program << " | " << c.download;
    }
}

TEST_F(DefaultSaveFolderTest, CreatesTheMissingDownloadFolder) {
    const QString download = at("家/下载");
    EXPECT_EQ(defaultSaveFolder(QStringLiteral("/usr/bin"), download, at("home")), download);
    EXPECT_TRUE(QFileInfo(download).isDir());
}

} // namespace
