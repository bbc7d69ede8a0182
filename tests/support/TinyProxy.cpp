/*
 * Runs a private tinyproxy process for tests. The constructor makes a temporary folder and tries
 * up to five free loopback ports through startOn. StartOn writes a configuration file, spawns the
 * proxy in the foreground and waits for its port to accept connections. Stop ends the process, and
 * running() turns false once it has. The log it writes to the folder is read back to list the
 * requests passed on.
 */
#include "tests/support/TinyProxy.h"

#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A port that was free a moment ago: bound to 0 and let go.
int freePort() {
    // Returns 0 when any step fails, which startOn rejects.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A successful connect shows that something is listening on the port; the connection is closed at
// once.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// tinyproxy is in /usr/bin on Debian; /usr/sbin on some other systems.
std::string tinyproxyProgram() {
    for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return "tinyproxy";
}

} // namespace

TinyProxy::TinyProxy(Options options) : options_(std::move(options)) {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable.
    char folder[] = "/tmp/tinyproxy-test-XXXXXX";
    // Without a folder nothing is started and running() stays false.
    if (::mkdtemp(folder) == nullptr)
        return;
    folder_ = folder;
    // Another program may take the free port between the look and the start: a few tries.
    for (int attempt = 0; attempt < 5 && !running(); ++attempt)
        startOn(freePort());
}

TinyProxy::~TinyProxy() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool TinyProxy::startOn(int port) {
    if (port <= 0)
        return false;
    const std::string config = folder_ + "/tinyproxy.conf";
    {
        // Scoped so the file is flushed and closed before tinyproxy reads it.
        std::ofstream out(config, std::ios::trunc);
        out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\n"
            << "LogFile \"" << folder_ << "/tinyproxy.log\"\nLogLevel Connect\n"
            << "PidFile \"" << folder_ << "/tinyproxy.pid\"\n";
        if (!options_.user.empty())
            out << "BasicAuth " << options_.user << " " << options_.password << "\n";
    }
    std::string program = tinyproxyProgram();
    std::string foreground = "-d";
    std::string configFlag = "-c";
    std::string configPath = config;
    // posix_spawn takes non-const char* arguments, hence the local strings.
    char* argv[] = {program.data(), foreground.data(), configFlag.data(), configPath.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout is discarded; stderr goes to tinyproxy.err in the folder.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ + "/tinyproxy.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // On success pid_ holds the child, which stop later signals and reaps.
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        return false;
    }
    // Polls every 10 ms for up to 10 s until the port accepts a connection.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (accepts(port)) {
            port_ = port;
            return true;
        }
        int status = 0;
        // The child ended before it accepted on the port, so the port is given up and the
        // constructor may try another.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1; // it could not listen there
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The proxy never accepted within the time, so it is ended and reaped.
    stop();
    return false;
}

void TinyProxy::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // SIGTERM gets up to 5 s to end the process.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Still running: SIGKILL, then a blocking waitpid, so the child is always reaped.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // Resetting port_ makes running() false, and a second stop does nothing.
    pid_ = -1;
    port_ = 0;
}

std::string TinyProxy::url() const {
    // An empty user means no credentials in the URL.
    const std::string credentials =
        options_.user.empty() ? std::string() : options_.user + ":" + options_.password + "@";
    return "http://" + credentials + hostPort();
}

std::string TinyProxy::log() const {
    std::ifstream in(folder_ + "/tinyproxy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> TinyProxy::requests() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    // A matching log line carries the request line after the first "): ".
    const std::string marker = "): ";
    for (std::string line; std::getline(in, line);) {
        if (line.find("Request (file descriptor") == std::string::npos)
            continue;
        const std::size_t at = line.find(marker);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + marker.size()));
    }
    return lines;
}

bool TinyProxy::waitForRequests(const std::string& text, std::size_t count,
                                std::chrono::milliseconds limit) const {
    return testsupport::waitUntil(
        [&] {
            std::size_t seen = 0;
            // Each logged request line holding `text` counts once; the log is read again every 20
            // ms.
            for (const std::string& request : requests())
                seen += request.find(text) != std::string::npos;
            return seen >= count;
        },
        limit, std::chrono::milliseconds(20));
}
