// The command line of coursedl: read before anything of Qt, so that --help, --version and
// usage errors work without a display (the real program, run as a child process with no
// display at all), and the course service the user names.

#include "app/WindowCommandLine.h"
#include "tests/cli/ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

// What one parse leaves: the command, and what was written to each stream, kept apart so that a
// case can require one stream to stay empty.
struct Parsed {
    WindowCommandLine command;
    std::string out;
    std::string err;
};

// The program name goes first as argv[0], as the system passes it. `environment` is
// COURSEDL_SERVICE's text, or nullptr when the variable is unset. The help test expects the fifth
// argument, build.example:8765, to appear in the help text.
Parsed parse(std::vector<const char*> arguments, const char* environment = nullptr) {
    arguments.insert(arguments.begin(), "coursedl");
    std::ostringstream out;
    std::ostringstream err;
    Parsed parsed;
    parsed.command = parseWindowCommandLine(static_cast<int>(arguments.size()), arguments.data(),
                                            environment, "build.example:8765", out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// The option wins over the environment, and an unset or empty variable names no service. Both
// "--service X" and "--service=X" are taken, and a bracketed IPv6 literal with a port passes.
TEST(WindowCommandLineTest, NamesTheServiceOfTheOptionElseOfTheEnvironment) {
    struct Case {
        std::vector<const char*> arguments;
        const char* environment;
        std::optional<std::string> service;
    };
    const Case cases[] = {
        {{}, nullptr, std::nullopt},
        {{}, "", std::nullopt},
        {{}, "env.example:81", "env.example:81"},
        {{"--service", "127.0.0.1:9000"}, "env.example:81", "127.0.0.1:9000"},
        {{"--service=[::1]:8080"}, nullptr, "[::1]:8080"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.arguments, c.environment);
        // An empty exit status means the parser has not ended the program. The error text is shown
        // when a good case is rejected.
        EXPECT_EQ(parsed.command.exitStatus, std::nullopt) << parsed.err;
        EXPECT_EQ(parsed.command.namedService, c.service);
        EXPECT_EQ(parsed.out + parsed.err, "");
    }
}

// --help wins over an unknown option that comes after it, ends with 0 and writes the usage only to
// standard output. Each usage error ends with 2, names no service, and writes only to standard
// error.
TEST(WindowCommandLineTest, HelpAndVersionEndWithZeroAndUsageErrorsWithTwo) {
    const Parsed help = parse({"--help", "--bogus"});
    EXPECT_EQ(help.command.exitStatus, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: coursedl [OPTIONS]\n")) << help.out;
    EXPECT_NE(help.out.find("--service HOST[:PORT]"), std::string::npos);
    EXPECT_NE(help.out.find("build.example:8765"), std::string::npos);
    // The short form must give byte for byte the same help.
    EXPECT_EQ(parse({"-h"}).out, help.out);
    EXPECT_EQ(parse({"--version"}).out, "coursedl " COURSEDL_TEST_VERSION "\n");
    EXPECT_EQ(parse({"--version"}).command.exitStatus, 0);

    struct Case {
        std::vector<const char*> arguments;
        const char* environment;
        std::string said;
    };
    // Each case gives only the start of the reason after "coursedl: ". "-platform" shows that Qt's
    // own options are unknown here, and "--services=x" shows that an option name must match whole.
    const Case cases[] = {
        {{"--bogus"}, nullptr, "unknown option \"--bogus\""},
        {{"-platform", "offscreen"}, nullptr, "unknown option \"-platform\""},
        {{"http://x/course/introduction/1.htm"}, nullptr, "unexpected argument"},
        {{"--service"}, nullptr, "--service needs a HOST[:PORT]"},
        {{"--services=x"}, nullptr, "unknown option"},
        {{"--service", "a.example", "--service=b.example"}, nullptr, "--service given more"},
        // A control character is not echoed raw to the terminal.
        {{"--\x1b[2J"}, nullptr, "unknown option \"--_[2J\""},
        // An error before --help ends the program before --help is seen.
        {{"--bogus", "--help"}, nullptr, "unknown option \"--bogus\""},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.arguments, c.environment);
        SCOPED_TRACE(parsed.err);
        EXPECT_EQ(parsed.command.exitStatus, 2);
        EXPECT_EQ(parsed.command.namedService, std::nullopt);
        EXPECT_EQ(parsed.out, "");
        // An escape byte in an argument appears as "_" in the message, as the expected texts show.
        EXPECT_TRUE(parsed.err.starts_with("coursedl: " + c.said));
        EXPECT_TRUE(parsed.err.ends_with("\nRun with --help for more information.\n"));
    }
}

// A named service that is no HOST[:PORT] does not keep the window from opening: it is
// ignored, said on standard error, and the next name in line is used.
TEST(WindowCommandLineTest, ABadServiceIsIgnoredAndTheNextInLineUsed) {
    // `source` is the option or variable the bad name came from, and `value` is the text as it is
    // echoed back.
    struct Case {
        std::vector<const char*> arguments;
        const char* environment;
        std::string source;
        std::string value;
        std::optional<std::string> service;
        std::string said;
    };
    // An empty --service= is bad as well and falls back to the environment. A bad option with no
    // environment leaves no service, and a bad environment value is reported under the variable's
    // name.
    const Case cases[] = {
        {{"--service", "a/b"},
         nullptr,
         "--service",
         "a/b",
         std::nullopt,
         "coursedl: --service: not a HOST or HOST:PORT: \"a/b\"; it is ignored\n"},
        {{"--service="},
         "env.example:81",
         "--service",
         "",
         "env.example:81",
         "coursedl: --service: not a HOST or HOST:PORT: \"\"; it is ignored\n"},
        {{},
         "http://x",
         "COURSEDL_SERVICE",
         "http://x",
         std::nullopt,
         "coursedl: COURSEDL_SERVICE: not a HOST or HOST:PORT: \"http://x\"; it is ignored\n"},
        {{"--service", "x\x1b[2J"},
         nullptr,
         "--service",
         "x_[2J",
         std::nullopt,
         "coursedl: --service: not a HOST or HOST:PORT: \"x_[2J\"; it is ignored\n"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.arguments, c.environment);
        SCOPED_TRACE(c.value);
        // A bad service never ends the program, so the exit status stays empty.
        EXPECT_EQ(parsed.command.exitStatus, std::nullopt);
        ASSERT_TRUE(parsed.command.ignoredService);
        EXPECT_EQ(parsed.command.ignoredService->source, c.source);
        EXPECT_EQ(parsed.command.ignoredService->value, c.value);
        EXPECT_EQ(parsed.command.namedService, c.service);
        // Standard error must hold exactly the one warning line and nothing else.
        EXPECT_EQ(parsed.err, c.said);
    }
}

// The real program with no display: no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM
// (a window would abort the program).
TEST(WindowProgramTest, HelpVersionAndUsageErrorsNeedNoDisplay) {
    struct Case {
        std::vector<std::string> arguments;
        // nullopt removes the variable from the child's environment.
        std::optional<std::string> environment; // COURSEDL_SERVICE
        int status;
        std::string out;
        std::string err;
    };
    // With "not/a/host" in the environment, --version still ends with 0 and writes nothing to
    // standard error.
    const Case cases[] = {
        {{"--help"}, std::nullopt, 0, "Usage: coursedl [OPTIONS]", ""},
        {{"--version"}, "not/a/host", 0, "coursedl " COURSEDL_TEST_VERSION "\n", ""},
        {{"--bogus"}, std::nullopt, 2, "", "coursedl: unknown option \"--bogus\""},
    };
    // /proc/self/exe is this test's own binary, and coursedl is expected in the same folder.
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/coursedl";
    for (const Case& c : cases) {
        ChildProcess::Setup setup;
        setup.program = program;
        setup.arguments = c.arguments;
        // These variables are removed from the child's environment, and ChildProcess also sets a
        // C.UTF-8 locale, so the messages compared are English.
        setup.environment = {{"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt},
                             {"QT_QPA_PLATFORM", std::nullopt},
                             {"COURSEDL_SERVICE", c.environment}};
        ChildProcess run(setup);
        SCOPED_TRACE(c.arguments.empty() ? "(no arguments)" : c.arguments.front());
        // finish() gives nullopt if the child outlives its limit, and that never equals a case's
        // status.
        EXPECT_EQ(run.finish(), c.status) << run.errors();
        // Nothing but what the case names: Qt would complain of the missing display.
        EXPECT_TRUE(c.out.empty() ? run.output().empty() : run.output().starts_with(c.out))
            << run.output();
        EXPECT_TRUE(c.err.empty() ? run.errors().empty() : run.errors().starts_with(c.err))
            << run.errors();
    }
}

} // namespace
