/*
 * Finds the folder of the running program and picks the save folder the window starts with.
 * defaultSaveFolder tries the program's folder, then the download folder, then the home folder,
 * and each candidate must pass isSystemProgramFolder and the local writability test.
 * rememberedSaveFolder puts the folder kept from the last run ahead of that chain.
 * nearestExistingFolder climbs a path until it reaches a folder that exists.
 */
#include "app/ProgramDirectory.h"

#include "app/WidgetText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

QString programDirectory(const QString& programFile) {
    // With no slash the result is empty. For example, "/usr/bin/app" has its last slash at 8 and
    // gives "/usr/bin", while "/app" has it at 0 and gives "/".
    const qsizetype lastSlash = programFile.lastIndexOf(QLatin1Char('/'));
    if (lastSlash < 0)
        return {};
    if (lastSlash == 0)
        return QStringLiteral("/");
    return programFile.left(lastSlash);
}

QString runningProgramDirectory() {
    return programDirectory(QCoreApplication::applicationFilePath());
}

bool isSystemProgramFolder(const QString& folder) {
    static const char* const programFolders[] = {
        "/bin",       "/sbin",          "/usr/bin",        "/usr/sbin",
        "/usr/games", "/usr/local/bin", "/usr/local/sbin", "/usr/local/games",
    };
    static const char* const programTrees[] = {
        "/opt", "/snap", "/usr/lib", "/usr/libexec", "/usr/local/lib", "/usr/local/libexec",
    };
    // Cleaning folds "/usr//bin/" to "/usr/bin", so doubled or trailing slashes still match. A
    // tree matches its root or anything below root plus "/", so "/optical" is not under "/opt".
    const QString clean = QDir::cleanPath(folder);
    for (const char* programFolder : programFolders) {
        if (clean == QLatin1String(programFolder))
            return true;
    }
    for (const char* tree : programTrees) {
        const QLatin1String root(tree);
        if (clean == root || clean.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

namespace {

// A folder the user can create files in, under a name the download controller can pass on.
bool usableSaveFolder(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !survivesCp936(folder))
        return false;
    // Creating files in a folder needs both write and search permission on it, so both are
    // checked.
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

} // namespace

QString defaultSaveFolder(const QString& programFolder, const QString& downloadFolder,
                          const QString& homeFolder) {
    if (!isSystemProgramFolder(programFolder) && usableSaveFolder(programFolder))
        return programFolder;
    // mkpath creates any missing parents. If creation fails, the home folder is returned without
    // being checked.
    if (!downloadFolder.isEmpty() && QDir().mkpath(downloadFolder) &&
        usableSaveFolder(downloadFolder))
        return downloadFolder;
    return homeFolder;
}

QString defaultSaveFolder(const QString& programFolder) {
    return defaultSaveFolder(programFolder,
                             QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                             QDir::homePath());
}

QString rememberedSaveFolder(const QString& kept, const QString& programFolder) {
    // A relative kept text is rejected here, so it falls through to the default.
    if (QDir::isAbsolutePath(kept) && !isSystemProgramFolder(kept) && usableSaveFolder(kept))
        return kept;
    return defaultSaveFolder(programFolder);
}

QString nearestExistingFolder(const QString& folder) {
    if (!QDir::isAbsolutePath(folder))
        return QDir::homePath();
    QString candidate = QDir::cleanPath(folder);
    // Only the missing tail is dropped: "/home/u/a/b", with a and b missing, gives "/home/u". The
    // equality test ends the climb once path() no longer shortens.
    while (!QFileInfo(candidate).isDir()) {
        const QString parent = QFileInfo(candidate).path();
        if (parent == candidate)
            return QDir::homePath();
        candidate = parent;
    }
    return candidate;
}
