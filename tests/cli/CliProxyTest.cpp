// coursedl-cli behind a real HTTP proxy (tinyproxy, started by the test on 127.0.0.1):
// the course service calls and the downloads take the same road, whether the proxy is
// named by --proxy or by http_proxy; no_proxy sends both direct; a proxy that cannot be
// reached, refuses the user or cannot be used at all is named, and the password of a
// proxy shows nowhere.

#include "tests/cli/ChildProcess.h"

#include "sandbox/CourseSandbox.h"
#include "tests/support/FileChecks.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/TinyProxy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string fileOf(int number) {
    return "第" + std::to_string(number) + "讲 Video lesson " + std::to_string(number) +
           " 演示.mp4";
}

std::string videoPath(int number) {
    return CourseSandbox::videoPath(CourseSandbox::generatedCourseId,
                                    std::to_string(3000000 + number), 4);
}

class CliProxy : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_ = std::make_unique<CourseSandbox>(
            SandboxOptions{.port = 0, .generatedLessons = 2, .videoSize = 200000});
        ASSERT_TRUE(sandbox_->start());
        root_ = fs::temp_directory_path() /
                ("coursedl-cli-proxy-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Both lessons into `folder`, with no proxy variable but those given.
    std::unique_ptr<ChildProcess> run(std::vector<std::string> arguments,
                                      std::map<std::string, std::optional<std::string>> environment,
                                      const std::string& folder = "out") const {
        ChildProcess::Setup setup;
        setup.program = programFolder() + "/coursedl-cli";
        setup.arguments = {"--service", sandbox_->host(), "-o", (root_ / folder).string()};
        setup.arguments.insert(setup.arguments.end(), arguments.begin(), arguments.end());
        setup.arguments.push_back(courseAddress());
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "HTTP_PROXY"})
            setup.environment.emplace(name, std::nullopt);
        for (auto& [name, value] : environment)
            setup.environment[name] = value;
        auto child = std::make_unique<ChildProcess>(setup);
        EXPECT_TRUE(child->started());
        return child;
    }
    std::string courseAddress() const {
        return "http://" + sandbox_->host() + "/course/introduction/" +
               std::string(CourseSandbox::generatedCourseId) + ".htm";
    }
    void expectBothFilesExact(const std::string& folder = "out") const {
        for (int number : {1, 2}) {
            EXPECT_TRUE(holds(root_ / folder / fileOf(number),
                              CourseSandbox::videoContent(videoPath(number), 200000)))
                << number;
        }
    }
    // The proxy passed on the course service calls and both downloads.
    void expectEverythingThrough(const TinyProxy& proxy) const {
        const std::string service = "http://" + sandbox_->host();
        EXPECT_TRUE(proxy.waitForRequests("POST " + service + "/dwr/call/plaincall/", 3));
        EXPECT_TRUE(proxy.waitForRequests("GET " + service + videoPath(1), 1));
        EXPECT_TRUE(proxy.waitForRequests("GET " + service + videoPath(2), 1));
    }

    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path root_;
};

TEST_F(CliProxy, TheOptionSendsServiceCallsAndDownloadsThroughTheProxy) {
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    const auto cli = run({"--proxy", proxy.url()}, {});
    ASSERT_EQ(cli->finish(), 0) << cli->errors();
    expectEverythingThrough(proxy);
    expectBothFilesExact();
}

// Addresses that expire (after 1 s) before the second file's turn (2 s a file): the
// question for a fresh one goes through the proxy too, as every service call does.
TEST_F(CliProxy, TheQuestionForAFreshAddressGoesThroughTheProxy) {
    sandbox_ = std::make_unique<CourseSandbox>(SandboxOptions{.port = 0,
                                                              .generatedLessons = 2,
                                                              .videoSize = 200000,
                                                              .rateLimitPerConnection = 100000,
                                                              .addressLifetimeSeconds = 1});
    ASSERT_TRUE(sandbox_->start());
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    const auto cli = run({"--proxy", proxy.url()}, {});
    ASSERT_EQ(cli->finish(), 0) << cli->output() << cli->errors();
    expectBothFilesExact();
    EXPECT_NE(cli->output().find("#2 the video address has expired"), std::string::npos)
        << cli->output();
    // The course plan, two lessons' video information, at least one fresh address: each
    // came through the proxy.
    const std::size_t calls = sandbox_->plainCalls().size();
    EXPECT_GE(calls, 4u);
    EXPECT_TRUE(
        proxy.waitForRequests("POST http://" + sandbox_->host() + "/dwr/call/plaincall/", calls));
}

// http_proxy names the proxy when no option does; no_proxy then sends both kinds of
// request direct, and --proxy "" goes direct whatever the environment says.
TEST_F(CliProxy, TheEnvironmentNamesTheProxyAndNoProxyAndAnEmptyOptionGoDirect) {
    TinyProxy proxy;
    ASSERT_TRUE(proxy.running());
    const auto viaVariable = run({}, {{"http_proxy", proxy.url()}}, "variable");
    ASSERT_EQ(viaVariable->finish(), 0) << viaVariable->errors();
    expectEverythingThrough(proxy);
    expectBothFilesExact("variable");

    const std::size_t before = proxy.requests().size();
    const auto bypassed =
        run({}, {{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, "bypassed");
    ASSERT_EQ(bypassed->finish(), 0) << bypassed->errors();
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    const auto direct = run({"--proxy", ""}, {{"http_proxy", deadProxy}}, "direct");
    ASSERT_EQ(direct->finish(), 0) << direct->errors();
    expectBothFilesExact("bypassed");
    expectBothFilesExact("direct");
    EXPECT_EQ(proxy.requests().size(), before);
}

TEST_F(CliProxy, AProxyWithAUserAndPasswordWorksAndThePasswordShowsNowhere) {
    TinyProxy proxy({.user = "alice", .password = "s3cretPw"});
    ASSERT_TRUE(proxy.running());
    const auto cli = run({"--proxy", proxy.url()}, {});
    ASSERT_EQ(cli->finish(), 0) << cli->errors();
    expectEverythingThrough(proxy);
    expectBothFilesExact();
    EXPECT_EQ(cli->output().find("s3cretPw"), std::string::npos);
    EXPECT_EQ(cli->errors().find("s3cretPw"), std::string::npos);

    // The wrong password is refused by name, and shown nowhere either.
    const auto refused =
        run({"--proxy", "http://alice:wrongPw@" + proxy.hostPort()}, {}, "refused");
    EXPECT_EQ(refused->finish(), 2);
    EXPECT_NE(refused->errors().find("代理拒绝了用户名或密码"), std::string::npos)
        << refused->errors();
    EXPECT_EQ(refused->errors().find("wrongPw"), std::string::npos);
    EXPECT_EQ(refused->output().find("wrongPw"), std::string::npos);
}

TEST_F(CliProxy, AnUnreachableOrUnusableProxyIsNamedAndNothingGoesDirect) {
    const std::string closed = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    const auto unreachable = run({"--proxy", "http://bob:hidden1@" + closed}, {});
    EXPECT_EQ(unreachable->finish(), 2);
    EXPECT_NE(unreachable->errors().find("解析失败：无法连接代理 " + closed + "（"),
              std::string::npos)
        << unreachable->errors();
    EXPECT_EQ(unreachable->errors().find("hidden1"), std::string::npos);

    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
        const char* named;
    };
    const Case cases[] = {
        {{"--proxy", "socks5://127.0.0.1:1080"}, {}, "--proxy: only an HTTP proxy"},
        {{"--proxy", "http://127.0.0.1"}, {}, "--proxy: the proxy needs a port"},
        {{},
         {{"http_proxy", "http://user:hidden2@127.0.0.1"}},
         "http_proxy: the proxy needs a port"},
        {{}, {{"ALL_PROXY", "ftp://127.0.0.1:21"}}, "ALL_PROXY: only an HTTP proxy"},
    };
    for (const Case& c : cases) {
        const auto refused = run(c.arguments, c.environment);
        EXPECT_EQ(refused->finish(), 2) << c.named;
        EXPECT_NE(refused->errors().find(c.named), std::string::npos) << refused->errors();
        EXPECT_EQ(refused->errors().find("hidden2"), std::string::npos);
    }
    EXPECT_TRUE(sandbox_->plainCalls().empty());
    EXPECT_EQ(sandbox_->videoRequests(), 0);
}

} // namespace
