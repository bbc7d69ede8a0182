/*
 * Runs the sandbox program as a child process with options on its command line and checks it from
 * the outside: the address it prints, what it serves over HTTP, and its exit code. SandboxProcess
 * spawns the program with its standard output on a pipe. firstLine reads that pipe until a
 * newline, exitCode polls for the child's end, and the destructor kills and reaps a child still
 * running. Each test reads the first line before connecting, because with port 0 the program picks
 * the port and reports it there. Tests send a stop signal before asking for the exit code.
 */
#include "sandbox/CourseSandbox.h"
#include "tests/support/WaitUntil.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace {

// The program under test, started with a pipe on its standard output.
class SandboxProcess final {
public:
    // The vector is taken by value so that argv can point into its own strings; those pointers
    // stay valid until the constructor returns, which is after posix_spawn has copied them.
    explicit SandboxProcess(std::vector<std::string> arguments) {
        // posix_spawn runs the file named by argv[0], so the program path is put first, before the
        // options.
        arguments.insert(arguments.begin(), COURSE_SANDBOX_PROGRAM);
        std::vector<char*> argv;
        for (std::string& a : arguments) {
            argv.push_back(a.data());
        }
        // posix_spawn needs the argument array to end with a null pointer.
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end, and the child closes its copy
        // of the read end.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Passing environ lets the child inherit the test's environment; on failure pid_ is set
        // back to -1.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so read reports end of file (n == 0) once the child's
        // output closes, rather than blocking.
        close(out[1]);
        stdout_ = out[0];
    }
    ~SandboxProcess() {
        // Only a child not yet reaped by exitCode is killed, since exitCode sets pid_ to -1.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) {
            close(stdout_);
        }
    }
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    // The first line of standard output, waiting up to 10 s for it.
    std::string firstLine() {
        std::string line;
        // The loop keeps everything read so far, so bytes that arrive in the same read after the
        // newline stay in the result.
        while (line.find('\n') == std::string::npos) {
            pollfd p{stdout_, POLLIN, 0};
            char buffer[256];
            // The 10 s bound holds for each wait for more bytes, not for the whole line; a timeout
            // or a poll error returns what has been read so far.
            if (poll(&p, 1, 10000) <= 0) {
                break;
            }
            const ssize_t n = read(stdout_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
        return line;
    }

    // The exit code, or -1 when the process did not exit normally within 5 s.
    int exitCode() {
        int status = 0;
        // waitUntil polls waitpid without blocking; after 5 s without an exit, pid_ stays set so
        // the destructor still kills the child.
        if (!testsupport::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                    std::chrono::seconds(5)))
            return -1;
        // The child is reaped, so the destructor must not signal its pid again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int number) const { kill(pid_, number); }

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
};

// Each stop signal gets a fresh process. With --lessons 3, lesson 3000003 of course 2000000 is the
// last generated lesson, and the HEAD reports the size given by --video-size.
TEST(SandboxProgram, ServesWithItsOptionsAndExitsCleanlyOnStopSignals) {
    for (int stopSignal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stopSignal);
        SandboxProcess program({"--port", "0", "--video-size", "1234", "--lessons", "3"});
        const std::string line = program.firstLine();
        std::smatch match;
        ASSERT_TRUE(
            std::regex_match(line, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n")))
            << line;
        // Group 1 of the match is the port the program chose.
        httplib::Client cli("127.0.0.1", std::stoi(match[1].str()));
        const auto head = cli.Head(CourseSandbox::videoPath("2000000", "3000003", 4));
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->get_header_value("Content-Length"), "1234");
        program.signal(stopSignal);
        EXPECT_EQ(program.exitCode(), 0);
    }
}

// The fault script hits the first three GETs in its order: a 503, a cut reply, then the whole
// 1000-byte body. With signed addresses, the lesson info reply carries the path with a sign query.
TEST(SandboxProgram, TakesAFaultScriptAndSignedAddresses) {
    SandboxProcess program(
        {"--port", "0", "--faults", "503,cut,ok", "--signed-addresses", "--video-size", "1000"});
    const std::string line = program.firstLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n")))
        << line;
    httplib::Client cli("127.0.0.1", std::stoi(match[1].str()));
    const std::string path = CourseSandbox::videoPath("1455026", "1002185001", 4);
    EXPECT_EQ(cli.Get(path)->status, 503);
    EXPECT_FALSE(cli.Get(path)); // cut: the client sees no complete reply
    EXPECT_EQ(cli.Get(path)->body.size(), 1000u);
    // Asks for the video info of lesson 1002185001 in course 1455026, which names the path fetched
    // above.
    const auto video =
        cli.Post("/dwr/call/plaincall/LessonLearnBean.getVideoLearnInfo.dwr",
                 "c0-scriptName=LessonLearnBean&c0-methodName=getVideoLearnInfo&c0-param0=string:"
                 "1002185001&c0-param1=string:1455026",
                 "text/plain");
    ASSERT_TRUE(video);
    EXPECT_NE(video->body.find(path + "?sign=1\""), std::string::npos) << video->body;
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitCode(), 0);
}

// With an address lifetime set, the bare path is refused with 403, and only the address from the
// lesson info reply is served. Its first reply is cut after 100 bytes, and the next reply comes
// whole and chunked. Chaos is set to 0, and the test expects no other faults.
TEST(SandboxProgram, TakesExpiringAddressesFramingChaosAndFirstReplyCuts) {
    SandboxProcess program({"--port", "0", "--address-lifetime", "60", "--body-framing", "chunked",
                            "--cut-first-replies", "100", "--chaos", "0", "--seed", "5",
                            "--video-size", "1000"});
    const std::string line = program.firstLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n")))
        << line;
    httplib::Client cli("127.0.0.1", std::stoi(match[1].str()));
    const std::string path = CourseSandbox::videoPath("1455026", "1002185001", 4);
    EXPECT_EQ(cli.Get(path)->status, 403);
    const auto video =
        cli.Post("/dwr/call/plaincall/LessonLearnBean.getVideoLearnInfo.dwr",
                 "c0-scriptName=LessonLearnBean&c0-methodName=getVideoLearnInfo&c0-param0=string:"
                 "1002185001&c0-param1=string:1455026",
                 "text/plain");
    ASSERT_TRUE(video);
    std::smatch address;
    // Group 1 is the query with the expiry and a 16-hex-digit key, appended to the path for both
    // GETs below.
    ASSERT_TRUE(std::regex_search(video->body, address,
                                  std::regex(path + "(\\?expires=\\d+&key=[0-9a-f]{16})\"")));
    EXPECT_FALSE(cli.Get(path + address[1].str())); // the first reply, cut after 100 bytes
    const auto whole = cli.Get(path + address[1].str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(whole->body.size(), 1000u);
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitCode(), 0);
}

// Each set of bad options must end the program with exit code 2; the cases cover missing values,
// out-of-range numbers, unknown words and trailing characters. A port already taken must end it
// with exit code 1.
TEST(SandboxProgram, RefusesBadOptionsAndATakenPort) {
    const std::vector<std::string> badOptions[] = {
        {"--port", "x"},
        {"--port", "70000"},
        {"--rate", "-1"},
        {"--lessons"},
        {"--cut", "2", "--latency", "1.5"},
        {"--faults", "cut,404"},
        {"--faults", ""},
        {"--faults"},
        {"--bogus"},
        {"--chaos", "1.5"},
        {"--chaos", "0.2x"},
        {"--seed", "-3"},
        {"--body-framing", "gzip"},
        {"--address-lifetime", "soon"},
        {"--cut-first-replies"},
    };
    for (const auto& options : badOptions) {
        SandboxProcess program(options);
        // The first option names the failing case in the message.
        EXPECT_EQ(program.exitCode(), 2) << options.front();
    }
    // The in-process sandbox takes a free port and holds it while the program is asked for the
    // same one.
    CourseSandbox holder({.port = 0});
    ASSERT_TRUE(holder.start());
    SandboxProcess program({"--port", std::to_string(holder.port())});
    EXPECT_EQ(program.exitCode(), 1);
}

} // namespace
