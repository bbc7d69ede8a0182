/*
 * Runs a program as a child process and collects what it writes as text. Its standard output goes
 * to a pipe or to a pseudo-terminal, its standard error to a second pipe, and its standard input
 * comes from /dev/null. The constructor builds the environment and the streams, then spawns.
 * readSome is the one place that drains the streams, and readUntil, waitForOutput and finish each
 * loop over it with short polls against a deadline. finish reaps the child and reads what is left;
 * the destructor kills a child that was never reaped.
 */
#include "tests/cli/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// The test process's own environment, the base from which the child's is built.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Marking the descriptor -1 lets the destructor and later calls skip it; readSome also reads -1 as
// "this stream has ended".
void closeIfOpen(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The test's environment with `changes` made: "NAME=value" texts. The locale is C.UTF-8
// (English messages) unless the changes name another, whatever the test was run under.
std::vector<std::string>
changedEnvironment(std::map<std::string, std::optional<std::string>> changes) {
    // try_emplace leaves any entry the caller gave alone. So changes of {LANG: "de_DE.UTF-8"} keep
    // that LANG and still drop LC_ALL, LC_MESSAGES and LANGUAGE.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        changes.try_emplace(name, std::nullopt);
    changes.try_emplace("LANG", "C.UTF-8");
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // A variable is matched by the text before its first '='. Every named variable is dropped
        // here, and only those with a value are added back below, so a nullopt value unsets the
        // variable.
        if (!changes.contains(text.substr(0, text.find('='))))
            entries.push_back(text);
    }
    // The map is sorted, so the added entries follow the kept ones in name order.
    for (const auto& [name, value] : changes) {
        if (value)
            entries.push_back(name + "=" + *value);
    }
    return entries;
}

} // namespace

ChildProcess::ChildProcess(const Setup& setup) {
    // argv[0] is the program path itself. The char pointers stay valid because `arguments` and
    // `environment` outlive the spawn.
    std::vector<std::string> arguments = setup.arguments;
    arguments.insert(arguments.begin(), setup.program);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = changedEnvironment(setup.environment);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outWrite = -1;
    // The child sees a terminal on standard output: outFd_ is the master side, and the slave side
    // is opened for the child. The window size, 40 rows by the asked columns, is set through the
    // master.
    if (setup.outputOnTerminal) {
        outFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (outFd_ < 0 || ::grantpt(outFd_) != 0 || ::unlockpt(outFd_) != 0)
            return;
        outWrite = ::open(::ptsname(outFd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize size{};
        size.ws_row = 40;
        size.ws_col = static_cast<unsigned short>(setup.terminalColumns);
        ::ioctl(outFd_, TIOCSWINSZ, &size);
    } else {
        int pipeFds[2];
        // O_CLOEXEC keeps the test's ends out of this and other children. The dup2 copies made in
        // the child do not carry the flag.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        outFd_ = pipeFds[0];
        outWrite = pipeFds[1];
    }
    int errPipe[2];
    // On this failure outFd_ stays open, and the destructor closes it.
    if (outWrite < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        closeIfOpen(outWrite);
        return;
    }
    errFd_ = errPipe[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once instead of waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (!setup.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, setup.workingFolder.c_str());
    // The child starts with no signal blocked and the stop signals at their defaults,
    // whatever the test program's threads have done with theirs.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn does no PATH search, so the program must be a path. On failure pid_ is -1; the
    // write ends are closed below, so the streams then read as ended.
    if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outWrite);
    ::close(errPipe[1]);
    // With the parent's write ends closed just above, each stream ends once the child side closes
    // it. Non-blocking reads let readSome drain a stream without hanging.
    for (int fd : {outFd_, errFd_})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A child still running, or never reaped by finish, is killed and reaped here.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeIfOpen(outFd_);
    closeIfOpen(errFd_);
}

// Waits up to `wait` for either stream, then reads each ready one until it would block. It returns
// false only when both streams have ended; a timeout or a poll error still returns true.
bool ChildProcess::readSome(std::chrono::milliseconds wait) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {outFd_, errFd_}) {
        if (fd >= 0)
            fds[count++] = {fd, POLLIN, 0};
    }
    if (count == 0)
        return false;
    if (::poll(fds, count, static_cast<int>(wait.count())) <= 0)
        return true;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        // A reference to the member itself, so that closeIfOpen marks that stream as ended.
        int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
        std::string& text = fds[i].fd == outFd_ ? out_ : err_;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // A pseudo-terminal whose last writer has gone reads EIO rather than the end.
            if (got == 0 || (errno != EAGAIN && errno != EINTR))
                closeIfOpen(fd);
            break;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

// Checks `done` before each read. Once both streams have ended, it sleeps 10 ms per round until
// the limit; a 100 ms limit gives about ten rounds.
bool ChildProcess::readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        if (!readSome(std::chrono::milliseconds(10)) && !done()) {
            // Both streams have ended; only a condition outside the output can still change.
            if (Clock::now() >= deadline)
                return false;
            // A poll with no descriptors serves as a 10 ms sleep.
            pollfd none{};
            ::poll(&none, 0, 10);
        }
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    return readUntil([&] { return out_.find(text) != std::string::npos; }, limit);
}

// Drains the streams between WNOHANG checks, so a child blocked on a full pipe can go on and end.
// Death by a signal maps to 128 plus the signal, so SIGKILL (9) gives 137. If the child has not
// ended by the limit, it returns nullopt and leaves the child running.
std::optional<int> ChildProcess::finish(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        readSome(std::chrono::milliseconds(10));
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            // What it wrote last is still in the pipes, and their ends follow at once.
            while (Clock::now() < deadline && readSome(std::chrono::milliseconds(10))) {
            }
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
    }
    return std::nullopt;
}

// After finish has reaped the child, pid_ is -1, so no signal is sent.
void ChildProcess::sendSignal(int signal) const {
    if (pid_ > 0)
        ::kill(pid_, signal);
}

// Uses the same 40 rows as the constructor. It only has an effect when the output is on a
// terminal.
void ChildProcess::resizeTerminal(int columns) const {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(outFd_, TIOCSWINSZ, &size);
    // The terminal is not the child's controlling terminal, so the kernel does not tell it.
    sendSignal(SIGWINCH);
}
