// What a course plan reply costs the lesson worker: the time and the peak resident
// memory (VmHWM, beyond what the process had before) of listing a large course, and of
// refusing a hostile 50 MiB reply, with and without an announced length.
// Usage: bench_plan_memory [lessons] (20000 by default).
//
// Each case runs in a process of its own, so that its peak is its own; the course
// sandbox and the hostile server run in processes of their own too.
#include "bench/support/SandboxProcess.h"
#include "core/CourseSession.h"
#include "course/ParseWorkers.h"
#include "sandbox/CourseSandbox.h"
#include "text/Codepage.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Lists the course at `address` with the lesson worker alone and prints what it cost.
void listCourse(const char* what, const std::string& host, const std::string& address) {
    auto session = std::make_shared<CourseSession>();
    const ParseJob job{session, host, session->beginParse(), address};
    const long before = peakResidentKiB();
    const auto start = Clock::now();
    lessonListWorker(job);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long after = peakResidentKiB();
    std::printf("%-44s %6zu lessons  %7.0f ms  peak +%.1f MiB  (%s)\n", what,
                session->lessons().size(), ms, (after - before) / 1024.0,
                cp936ToUtf8(session->status()).c_str());
}

// Runs `body` in a child process and waits for it.
void inChild(const std::function<void()>& body) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        body();
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

// A listening socket on a free port of 127.0.0.1; its port through `port`.
int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return fd;
}

// Answers one request with `size` bytes of lesson-looking text that holds no lesson.
void serveHostileReply(int listener, std::size_t size, bool announced) {
    const int client = accept(listener, nullptr, nullptr);
    char scratch[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(client, scratch, sizeof scratch);
        if (got <= 0)
            return;
        request.append(scratch, static_cast<std::size_t>(got));
    }
    const std::string head =
        announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"
                  : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string chunk;
    while (chunk.size() < 65536)
        chunk += "s2.hasReferences=false;s2.id=123;s2.learnedIndex=null;s2.lessonName=\"x\";";
    if (write(client, head.data(), head.size()) < 0)
        return;
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t written = write(client, chunk.data(), std::min(chunk.size(), size - sent));
        if (written <= 0)
            return;
        sent += static_cast<std::size_t>(written);
    }
    close(client);
}

void hostileReply(bool announced) {
    int port = 0;
    const int listener = listenOnLoopback(port);
    if (listener < 0) {
        std::puts("cannot listen on 127.0.0.1");
        return;
    }
    const pid_t server = fork();
    if (server == 0) {
        serveHostileReply(listener, std::size_t{50} << 20, announced);
        _exit(0);
    }
    close(listener);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    inChild([&] {
        listCourse(announced ? "hostile 50 MiB reply with its length"
                             : "hostile 50 MiB reply without a length",
                   host, "http://" + host + "/course/introduction/1455026.htm");
    });
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    const int lessons = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (lessons <= 0 || lessons > 100000) {
        std::fprintf(stderr, "usage: %s [lessons, 1-100000]\n", argv[0]);
        return 2;
    }
    std::printf("course plan replies are capped at %zu MiB\n", maxCoursePlanReplyBytes >> 20);
    {
        benchsupport::SandboxProcess sandbox(lessons, 1024, 0);
        if (!sandbox.ready()) {
            std::fputs("the course sandbox did not start\n", stderr);
            return 1;
        }
        const std::string address = "http://" + sandbox.host() + "/course/introduction/" +
                                    std::string(CourseSandbox::generatedCourseId) + ".htm";
        inChild([&] {
            listCourse(("a course of " + std::to_string(lessons) + " lessons").c_str(),
                       sandbox.host(), address);
        });
    }
    hostileReply(true);
    hostileReply(false);
    return 0;
}
