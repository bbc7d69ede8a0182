#pragma once
// The folder that holds the program's file, and the save folder shown at start.

#include <QString>

// Everything before the last "/" of `programFile`; "/" for a program in the root
// folder, where that would be empty and the box would show no folder at all.
QString programDirectory(const QString& programFile);
// The folder of the running program (the target of /proc/self/exe).
QString runningProgramDirectory();

// True for the folders that hold installed programs: /bin, /sbin, the bin, sbin and games
// folders of /usr and /usr/local, and everything in /opt, /snap, /usr/lib, /usr/libexec,
// /usr/local/lib and /usr/local/libexec. Downloads never belong there, even where the
// user (root) may write.
bool isSystemProgramFolder(const QString& folder);

// The save folder the window starts with:
// - the program's own folder, when it is a writable folder, not a system program folder,
//   and its name survives code page 936 (the download controller hands it on so);
// - otherwise `downloadFolder` (the user's standard download folder), created when
//   missing, if it then is a writable folder whose name survives code page 936;
// - otherwise `homeFolder`.
QString defaultSaveFolder(const QString& programFolder, const QString& downloadFolder,
                          const QString& homeFolder);
// The same with the user's standard download folder and home folder.
QString defaultSaveFolder(const QString& programFolder);

// The save folder the user had last, `kept`, when it still is a folder downloads can go
// to (a full path to a writable folder whose name survives code page 936, not a system
// program folder); otherwise the default save folder above.
QString rememberedSaveFolder(const QString& kept, const QString& programFolder);

// `folder` when it is there, else the nearest of its parents that is; the home folder for
// an empty or relative text.
QString nearestExistingFolder(const QString& folder);
