#pragma once
// A D-Bus session bus of the test program's own (a dbus-daemon), so that what
// the windows under test send to the desktop (notifications) never reaches the desktop
// of whoever runs the tests, and a test can own a service on it.

#include <string>

#include <sys/types.h>

class PrivateSessionBus final {
public:
    // Starts the daemon and points DBUS_SESSION_BUS_ADDRESS at it. Where no daemon can be
    // started, the variable names a bus that is not there, so nothing reaches a desktop.
    PrivateSessionBus();
    // Stops the daemon.
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool running() const { return daemon_ > 0; }
    const std::string& address() const { return address_; }

private:
    std::string folder_; // the socket's and the configuration's
    pid_t daemon_ = -1;
    std::string address_;
};
