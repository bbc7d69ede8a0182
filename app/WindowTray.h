#pragma once
// The window's tray icon, where the desktop offers a tray (a StatusNotifier host over
// D-Bus, or an X11 system tray): its tooltip follows the session, and its menu shows
// the window, pauses or resumes the pass, and quits.

#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QIcon;
class QSystemTrayIcon;
class QWidget;
struct SessionSnapshot;

// The tray icon's tooltip for the session as `shot` shows it: the program, the running
// row's place and speed (or the pass's summary), and how many rows are done.
QString trayToolTip(const SessionSnapshot& shot);

class WindowTray final : public QObject {
public:
    // What the menu's entries and a click on the icon ask of the window.
    struct Commands {
        std::function<void()> showWindow;
        std::function<void()> pause; // what the pause button does
        std::function<void()> quit;
    };

    // A tray for `window`, shown at once, or null where the desktop has no tray.
    static WindowTray* create(QWidget* window, const QIcon& icon, const SessionSnapshot& shot,
                              Commands commands);

    QSystemTrayIcon* icon() const { return icon_; }
    // Follows the session: the tooltip, and the pause entry's state and caption.
    void show(const SessionSnapshot& shot);

private:
    WindowTray(QWidget* window, const QIcon& icon, Commands commands);

    const Commands commands_;
    QSystemTrayIcon* icon_ = nullptr;
    QAction* pause_ = nullptr;
};
