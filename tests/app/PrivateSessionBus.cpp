#include "tests/app/PrivateSessionBus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A session bus on a socket of its own, without the desktop's service folders: no
// service can be started on it by a call, so a test decides which services there are.
constexpr const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A folder of its own for the socket and the configuration; empty when none can be made.
std::string makeBusFolder() {
    std::string folder = "/tmp/coursedl-bus-XXXXXX";
    return ::mkdtemp(folder.data()) ? folder : std::string();
}

bool writeConfig(const std::string& file, const std::string& folder) {
    FILE* out = std::fopen(file.c_str(), "w");
    if (!out)
        return false;
    const bool written = std::fprintf(out, busConfig, folder.c_str()) > 0;
    return std::fclose(out) == 0 && written;
}

// The first line the daemon writes: its address. Empty when it ends without one.
std::string readAddress(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            return got <= 0 ? std::string() : line;
        line += c;
    }
}

} // namespace

PrivateSessionBus::PrivateSessionBus() : folder_(makeBusFolder()) {
    const std::string config = folder_ + "/bus.conf";
    const std::string configOption = "--config-file=" + config;
    int out[2];
    if (!folder_.empty() && writeConfig(config, folder_) && ::pipe(out) == 0) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The daemon ends with the test program, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], STDOUT_FILENO);
            // It complains of limits it may not raise in a container; nothing for a test.
            if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0)
                ::dup2(quiet, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("dbus-daemon", "dbus-daemon", configOption.c_str(), "--nofork",
                     "--print-address", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        daemon_ = pid;
        ::close(out[1]);
        if (daemon_ > 0)
            address_ = readAddress(out[0]);
        ::close(out[0]);
    }
    if (address_.empty()) {
        std::fputs("no private D-Bus session bus (dbus-daemon did not start)\n", stderr);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        daemon_ = -1;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/coursedl-test-bus", 1);
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
    if (!folder_.empty()) {
        // The daemon removes its socket as it ends; what is left is the configuration.
        ::unlink((folder_ + "/bus.conf").c_str());
        ::rmdir(folder_.c_str());
    }
}
