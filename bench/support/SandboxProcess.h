#pragma once
// The course sandbox in a process of its own, for benchmarks: the server's work is then
// not counted against the program measured, as it is not in real use.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace benchsupport {

// Runs `args` (args[0] a path) and returns its pid, or 0. With `outputPipe`, the child's
// standard output goes to that pipe's write end; otherwise to /dev/null.
pid_t spawn(std::vector<std::string> args, const int* outputPipe = nullptr);

// A course-sandbox process (the program beside this one) on a port of its choosing, with
// a generated course of `lessons` lessons, every video `videoSize` bytes, every
// connection limited to `ratePerConnection` bytes per second (0: unlimited); ended with
// the object.
class SandboxProcess final {
public:
    SandboxProcess(int lessons, std::int64_t videoSize, std::int64_t ratePerConnection);
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    bool ready() const { return port_ > 0; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

} // namespace benchsupport
