// coursedl-cli speaks one language a run: Chinese under a Chinese locale, English under
// any other, in every line it writes (lesson titles, file names, folders and addresses,
// which are the course's and the user's, aside). And its progress line fits the
// terminal, whatever its width, keeping the percentage, the speed and the time left.

#include "tests/cli/ChildProcess.h"

#include "cli/TerminalText.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/LoopbackListener.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string programFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// The lines of what a program wrote, on a terminal or not: the progress line's "erase the
// line" and carriage returns end a line as a line feed does.
std::vector<std::string> linesOf(std::string text) {
    const std::string erase = "\r\x1b[K";
    for (std::size_t at; (at = text.find(erase)) != std::string::npos;)
        text.replace(at, erase.size(), "\n");
    std::replace(text.begin(), text.end(), '\r', '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

void eraseAll(std::string& text, const std::string& part) {
    if (part.empty())
        return;
    for (std::size_t at; (at = text.find(part)) != std::string::npos;)
        text.erase(at, part.size());
}

// The first character of a CJK script or a full-width form (Chinese punctuation) in
// `text`, or empty.
std::string firstChinese(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Lead bytes of U+2E80 and above: E2 BA 80 on, and E3..EF.
        const bool wide =
            (byte >= 0xE3 && byte <= 0xEF) || (byte == 0xE2 && i + 1 < text.size() &&
                                               static_cast<unsigned char>(text[i + 1]) >= 0xBA);
        if (wide)
            return text.substr(i, 3);
    }
    return {};
}

// The first English word in `text`, or empty. Option names, names in capitals
// (HOST, COURSEDL_SERVICE, SIGTERM), units and the program's own names are no words of
// a language.
std::string firstEnglishWord(const std::string& text) {
    static const std::regex optionName("(^|[^A-Za-z0-9])--?[a-z][a-z-]*");
    static const std::regex word("[A-Za-z][A-Za-z0-9_]*");
    static const std::set<std::string> names = {
        "coursedl",
        "cli",
        "flv",
        "mp4",
        "htm",
        "course",
        "introduction",
        "Ctrl",
        "B",
        "KiB",
        "MiB",
        "GiB",
        "s",
        "zh_",
        // the proxy variables and address schemes the help names
        "http",
        "https",
        "http_proxy",
        "https_proxy",
        "all_proxy",
        "no_proxy",
    };
    const std::string withoutOptions = std::regex_replace(text, optionName, "$1");
    for (std::sregex_iterator at(withoutOptions.begin(), withoutOptions.end(), word), end;
         at != end; ++at) {
        const std::string found = at->str();
        const bool capitals =
            found.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
        if (!capitals && !names.contains(found))
            return found;
    }
    return {};
}

class CliLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        SandboxOptions options;
        options.port = 0;
        // About a second and a half a file, so that its progress line is drawn more than once.
        options.videoSize = 768 * 1024;
        options.rateLimitPerConnection = 256 * 1024;
        options.generatedLessons = 2;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
        root_ = fs::temp_directory_path() /
                ("coursedl-cli-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    void TearDown() override { fs::remove_all(root_); }

    std::string courseAddress(std::string_view courseId) const {
        return "http://" + sandbox_->host() + "/course/introduction/" + std::string(courseId) +
               ".htm";
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments,
                                        ChildProcess::Setup setup = {}) const {
        setup.program = programFolder() + "/coursedl-cli";
        setup.arguments = std::move(arguments);
        auto child = std::make_unique<ChildProcess>(setup);
        EXPECT_TRUE(child->started());
        return child;
    }

    // The lesson titles of a course, which stay as the service gives them.
    std::vector<std::string> titlesOf(std::string_view courseId) const {
        const auto list =
            start({"--service", sandbox_->host(), "--json", "-l", courseAddress(courseId)});
        EXPECT_EQ(list->finish(), 0) << list->errors();
        std::vector<std::string> titles;
        for (const std::string& line : linesOf(list->output())) {
            const auto event = nlohmann::json::parse(line);
            if (event.value("event", "") == "lesson")
                titles.push_back(event.value("title", ""));
        }
        return titles;
    }

    std::unique_ptr<CourseSandbox> sandbox_;
    fs::path root_;
};

TEST_F(CliLanguage, EveryLineOfARunIsInTheLocalesLanguage) {
    const std::string sample = courseAddress(CourseSandbox::sampleCourseId);
    const std::string closed = "127.0.0.1:" + std::to_string(closedLoopbackPort());
    const std::vector<std::string> titles = titlesOf(CourseSandbox::sampleCourseId);
    ASSERT_EQ(titles.size(), 5u);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        bool onTerminal = false;
    };
    const std::string service = sandbox_->host();
    const Case cases[] = {
        // Lesson 1 downloads, lesson 4 has no video and fails.
        {"a download", {"--service", service, "-i", "1,4", "-o", "OUT", sample}, 1, true},
        {"the same download again", {"--service", service, "-i", "1", "-o", "OUT", sample}, 0},
        {"the lesson list", {"--service", service, "-l", sample}, 0},
        {"the addresses", {"--service", service, "--urls", "-i", "3-4", sample}, 1},
        {"--help", {"--help"}, 0},
        {"an unknown option", {"--bogus"}, 2},
        {"a bad quality", {"-q", "9", sample}, 2},
        {"an option without its value", {sample, "-o"}, 2},
        {"a bad lesson list", {"-i", "3-1", sample}, 2},
        {"no address", {"-l"}, 2},
        {"a service that cannot be reached", {"--service", closed, "-l", sample}, 2},
        {"a course without lessons", {"--service", service, "-l", courseAddress("999")}, 2},
        {"an address without a course id", {"--service", service, "-l", "http://h/x"}, 2},
    };
    for (const char* language : {"zh_CN.UTF-8", "C.UTF-8"}) {
        const bool chinese = std::string_view(language).starts_with("zh");
        const fs::path folder = root_ / language;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("LANG=") + language + ", " + c.what);
            std::vector<std::string> arguments = c.arguments;
            for (std::string& argument : arguments) {
                if (argument == "OUT")
                    argument = folder.string();
            }
            ChildProcess::Setup setup;
            setup.environment["LANG"] = language;
            setup.outputOnTerminal = c.onTerminal;
            const auto run = start(arguments, setup);
            EXPECT_EQ(run->finish(), c.status) << run->errors();
            std::string said = run->output() + "\n" + run->errors();
            EXPECT_FALSE(linesOf(said).empty());
            // What is the course's or the user's.
            eraseAll(said, folder.string());
            eraseAll(said, sample);
            said = std::regex_replace(said, std::regex("http://[^ \n]*"), "");
            for (const std::string& title : titles)
                eraseAll(said, title);
            for (const std::string& line : linesOf(said)) {
                if (chinese)
                    EXPECT_EQ(firstEnglishWord(line), "") << line;
                else
                    EXPECT_EQ(firstChinese(line), "") << line;
            }
        }
    }
}

// The progress lines drawn on the terminal (from offset `from` on): each begins with
// "erase the line" and is erased in turn, where a lesson's line ends with a line feed.
std::vector<std::string> progressLinesIn(const std::string& screen, std::size_t from = 0) {
    std::vector<std::string> lines;
    const std::string erase = "\r\x1b[K";
    for (std::size_t at = screen.find(erase, from); at != std::string::npos;
         at = screen.find(erase, at + 1)) {
        const std::size_t start = at + erase.size();
        const std::size_t end = screen.find_first_of("\r\n", start);
        if (end > start && end != std::string::npos &&
            screen.compare(end, erase.size(), erase) == 0)
            lines.push_back(screen.substr(start, end - start));
    }
    return lines;
}

// " 37%  256.0 KiB/s  0:02 left", with the sizes after the percentage where there is
// room: the figures that always show.
bool showsTheFigures(const std::string& line) {
    static const std::regex figures(" [0-9]+%  ([0-9.]+ [KMG]?i?B / ([0-9.]+ [KMG]?i?B|\\?)  )?"
                                    "[0-9.]+ [KMG]?i?B/s  ([0-9:]+|--:--) left");
    return std::regex_search(line, figures);
}

TEST_F(CliLanguage, TheProgressLineFitsTheTerminalAndFollowsItsWidth) {
    ChildProcess::Setup setup;
    setup.outputOnTerminal = true;
    setup.terminalColumns = 60;
    const auto run = start({"--service", sandbox_->host(), "-o", (root_ / "out").string(),
                            courseAddress(CourseSandbox::generatedCourseId)},
                           setup);
    // A line drawn once the download is under way, with a speed.
    ASSERT_TRUE(run->readUntil([&] {
        for (const std::string& line : progressLinesIn(run->output())) {
            if (line.find("% ") != std::string::npos && line.find(" 0 B/s") == std::string::npos)
                return true;
        }
        return false;
    })) << run->output();

    // Narrower: the next line drawn fits the new width.
    const std::size_t resizedAt = run->output().size();
    run->resizeTerminal(36);
    ASSERT_TRUE(run->readUntil([&] { return !progressLinesIn(run->output(), resizedAt).empty(); }))
        << run->output();
    EXPECT_EQ(run->finish(), 0) << run->errors();

    const std::vector<std::string> before = progressLinesIn(run->output().substr(0, resizedAt));
    const std::vector<std::string> after = progressLinesIn(run->output(), resizedAt);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    for (const std::string& line : before) {
        EXPECT_LE(displayWidth(line), 59) << line;
        EXPECT_TRUE(showsTheFigures(line)) << line;
        // Its title, shortened or not, is still there.
        EXPECT_EQ(line.rfind("#", 0), 0u) << line;
    }
    for (const std::string& line : after) {
        EXPECT_LE(displayWidth(line), 35) << line;
        EXPECT_TRUE(showsTheFigures(line)) << line;
    }
}

// With two lessons at once, the terminal shows one status line for both, changing in
// place: how many run, their speed together and the time left. Each finished lesson
// still has a line of its own.
TEST_F(CliLanguage, SeveralAtOnceShareOneStatusLineAndKeepTheirOwnEndLines) {
    ChildProcess::Setup setup;
    setup.outputOnTerminal = true;
    setup.terminalColumns = 80;
    const auto run =
        start({"--service", sandbox_->host(), "-j", "2", "-o", (root_ / "out").string(),
               courseAddress(CourseSandbox::generatedCourseId)},
              setup);
    EXPECT_EQ(run->finish(), 0) << run->errors();
    static const std::regex status("^2 downloading  [0-9.]+ [KMG]?i?B/s  ([0-9:]+|--:--) left$");
    int statusLines = 0;
    for (const std::string& line : progressLinesIn(run->output())) {
        EXPECT_TRUE(std::regex_match(line, status) || line.rfind("1 downloading", 0) == 0) << line;
        statusLines += std::regex_match(line, status);
    }
    EXPECT_GE(statusLines, 1) << run->output();
    for (const char* ended : {"#1 downloaded: ", "#2 downloaded: "})
        EXPECT_NE(run->output().find(ended), std::string::npos) << ended << run->output();
}

} // namespace
