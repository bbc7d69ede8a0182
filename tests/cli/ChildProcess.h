#pragma once
// A program run as a child process by a test: its standard output on a pipe or on a
// pseudo-terminal (so that it believes it writes to a terminal), its standard error on a
// pipe, both read as they come. Every wait has a deadline; a child still running when
// the object goes is killed.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class ChildProcess final {
public:
    struct Setup {
        std::string program;
        std::vector<std::string> arguments;
        std::string workingFolder;     // empty: the test's own
        bool outputOnTerminal = false; // standard output on a pseudo-terminal
        int terminalColumns = 120;
        // Changes to the test's environment for the child: a value sets the variable,
        // nothing removes it. LANG is C.UTF-8, and LC_ALL, LC_MESSAGES and LANGUAGE are
        // not set, unless named here.
        std::map<std::string, std::optional<std::string>> environment;
    };

    explicit ChildProcess(const Setup& setup);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads what the child writes until `done` holds (tested at once and after every
    // read) or `limit` has passed; whether it held. `done` may look at other things than
    // the output (a server's counters): it is tested at least every 10 ms.
    bool readUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Until standard output holds `text`.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Reads to the end and waits for the child to end: its exit status, 128 + the signal
    // when a signal ended it, or nothing when it did not end within `limit` (it is killed).
    std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void sendSignal(int signal) const;
    // With standard output on a pseudo-terminal: gives it `columns` columns and tells the
    // child (SIGWINCH), as a terminal window does when it is made narrower or wider.
    void resizeTerminal(int columns) const;

    const std::string& output() const { return out_; }
    const std::string& errors() const { return err_; }

private:
    // One round of reading, waiting up to `wait`; false when both streams have ended.
    bool readSome(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};
