#pragma once
// A real HTTP proxy for the tests: Debian's tinyproxy, started by the test on a free port
// of 127.0.0.1 with a configuration and a log of its own in a temporary folder (the
// system's tinyproxy service is not used), optionally asking for a user and password
// (BasicAuth). Stopped with the object. Its log names every request it passes on.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

class TinyProxy final {
public:
    struct Options {
        std::string user;     // with `password`: the proxy asks for them
        std::string password; // letters and digits (tinyproxy's configuration takes no more)
    };

    // Starts the proxy and waits until it accepts connections; running() says whether it
    // does.
    explicit TinyProxy(Options options);
    TinyProxy() : TinyProxy(Options{}) {}
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // "http://[user:password@]127.0.0.1:port"
    std::string url() const;

    // The request lines the proxy passed on so far, in order ("GET http://… HTTP/1.1",
    // "CONNECT host:port HTTP/1.1").
    std::vector<std::string> requests() const;
    // The whole log so far.
    std::string log() const;
    // Waits until at least `count` logged requests hold `text`.
    bool waitForRequests(const std::string& text, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    bool startOn(int port);
    void stop();

    Options options_;
    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};
