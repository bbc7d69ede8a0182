/*
 * Starts the course-sandbox program found beside the running executable as a child process and
 * learns its port; `spawn` also launches other commands without a pipe. The constructor opens a
 * pipe, spawns the sandbox with port 0 and its stdout on the pipe, then reads the port from its
 * first line. The destructor stops and reaps the child.
 */
#include "bench/support/SandboxProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace benchsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The port of the "listening on 127.0.0.1:PORT" line, waiting up to 10 s for it.
int readPort(int fd) {
    const std::string prefix = "listening on 127.0.0.1:";
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Stops at the first full line, after 10 s, or on end of file; the 100 ms poll lets the
    // deadline be rechecked while the child prints nothing.
    while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    const auto at = text.find(prefix);
    // Gives 0 when the line never came, for example when the child exited first.
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
}

} // namespace

// `args` is a by-value copy because `argv` points into these strings, which must outlive
// `posix_spawn`.
pid_t spawn(std::vector<std::string> args, const int* outputPipe) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPipe) {
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, outputPipe[0]);
        posix_spawn_file_actions_addclose(&actions, outputPipe[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    // `posix_spawn` does no PATH search, so `argv[0]` must be a full path.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

SandboxProcess::SandboxProcess(int lessons, std::int64_t videoSize,
                               std::int64_t ratePerConnection) {
    const std::string program =
        (fs::read_symlink("/proc/self/exe").parent_path() / "course-sandbox").string();
    int output[2];
    // With O_CLOEXEC the pipe stays out of later children; `dup2` clears the flag on the child's
    // stdout copy.
    if (pipe2(output, O_CLOEXEC) != 0)
        return;
    pid_ = spawn({program, "--lessons", std::to_string(lessons), "--video-size",
                  std::to_string(videoSize), "--rate", std::to_string(ratePerConnection), "--port",
                  "0"},
                 output);
    // Without closing this write end, `read` would never see end of file after the child exits.
    close(output[1]);
    if (pid_ > 0)
        port_ = readPort(output[0]);
    close(output[0]);
}

SandboxProcess::~SandboxProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting reaps the child so it does not remain a zombie.
        waitpid(pid_, nullptr, 0);
    }
}

} // namespace benchsupport
