// Every option a program's --help lists is in its manual page and its shell completion,
// and they name no other: an option added to a program (or dropped) fails here until the
// page and the completion follow.

#include "tests/cli/ChildProcess.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Options = std::set<std::string>;

bool isNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

// "-q", "--quality", ... as they stand in `text`: one or two dashes after anything but a
// letter, digit or dash, then a letter, then letters, digits and dashes.
Options optionsIn(const std::string& text) {
    Options found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '-' || (i > 0 && isNameCharacter(text[i - 1])))
            continue;
        const std::size_t name = i + (i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1);
        if (name >= text.size() || !std::isalpha(static_cast<unsigned char>(text[name])))
            continue;
        std::size_t end = name;
        while (end < text.size() && isNameCharacter(text[end]))
            ++end;
        found.insert(text.substr(i, end - i));
        i = end;
    }
    return found;
}

// `text` without the parts from each `open` to the next `close`, both included.
std::string withoutParts(const std::string& text, std::string_view open, std::string_view close) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = text.find(open, at);
        kept += text.substr(at, start - at);
        if (start == std::string::npos)
            break;
        const std::size_t end = text.find(close, start + open.size());
        at = end == std::string::npos ? text.size() : end + close.size();
    }
    return kept;
}

// A manual page's line as it reads: "\-" is a dash, font changes ("\fB") are dropped.
std::string unescaped(const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 2, "\\-") == 0) {
            text += '-';
            ++i;
        } else if (line.compare(i, 2, "\\f") == 0 && i + 2 < line.size()) {
            i += 2;
        } else {
            text += line[i];
        }
    }
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << file;
    return text.str();
}

struct Run {
    std::optional<int> status;
    std::string output;
    std::string errors;
};

Run run(const std::string& program, std::vector<std::string> arguments) {
    ChildProcess::Setup setup;
    setup.program = program;
    setup.arguments = std::move(arguments);
    // --help in English: its "Options:" list is what is read.
    setup.environment["LANG"] = "C.UTF-8";
    ChildProcess child(setup);
    Run result;
    result.status = child.finish();
    result.output = child.output();
    result.errors = child.errors();
    return result;
}

// The options of the "Options:" list of --help: on each line that starts with an option,
// the names before the description (which follows two or more blanks).
Options helpOptions(const std::string& program) {
    const Run help = run(program, {"--help"});
    EXPECT_EQ(help.status, 0) << help.errors;
    Options found;
    bool inList = false;
    for (const std::string& line : linesOf(help.output)) {
        if (line.starts_with("Options:") || line.starts_with("OPTIONS:")) {
            inList = true;
            continue;
        }
        if (line.empty())
            inList = false;
        const std::size_t start = line.find_first_not_of(' ');
        if (!inList || start == std::string::npos || line[start] != '-')
            continue;
        const std::string names = line.substr(start, line.find("  ", start) - start);
        found.merge(optionsIn(names));
    }
    return found;
}

// The tags of the paragraphs of the manual page's OPTIONS section (the line after .TP).
Options manualPageOptions(const fs::path& page) {
    Options found;
    bool inOptions = false;
    bool tagNext = false;
    for (const std::string& line : linesOf(fileText(page))) {
        if (line.starts_with(".SH")) {
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions)
            continue;
        if (line.starts_with(".TP")) {
            tagNext = true;
            continue;
        }
        if (!tagNext)
            continue;
        tagNext = false;
        found.merge(optionsIn(unescaped(line)));
    }
    return found;
}

// What bash offers after "PROGRAM -" with bash-completion and the program's file loaded.
Options bashCompletionOptions(const std::string& name, const std::string& function) {
    const std::string script = "source /usr/share/bash-completion/bash_completion || exit 3\n"
                               "source '" COMPLETION_FOLDER "/coursedl.bash' || exit 4\n"
                               "COMP_WORDS=(" +
                               name +
                               " -); COMP_CWORD=1\n"
                               "COMP_LINE='" +
                               name + " -'; COMP_POINT=${#COMP_LINE}\n" + function + " " + name +
                               " - " + name +
                               "\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const Run bash = run("/bin/bash", {"-c", script});
    EXPECT_EQ(bash.status, 0) << bash.errors;
    Options found;
    for (const std::string& word : linesOf(bash.output))
        found.insert(word);
    return found;
}

// The options the zsh completion names in its branch for the program; the options of
// _arguments itself and the descriptions (in brackets) left out.
Options zshCompletionOptions(const std::string& name) {
    const std::string text = fileText(COMPLETION_FOLDER "/_coursedl");
    const std::size_t start = text.find("\n" + name + ")\n");
    EXPECT_NE(start, std::string::npos) << "no branch for " << name;
    const std::string branch = text.substr(start, text.find(";;", start) - start);
    // Each _arguments call ends its own options with a backslash before the line break.
    return optionsIn(withoutParts(withoutParts(branch, "_arguments", "\\\n"), "[", "]"));
}

TEST(OptionListsTest, ManualPagesAndCompletionNameTheOptionsOfHelp) {
    const std::string programs = fs::read_symlink("/proc/self/exe").parent_path().string();
    struct Program {
        std::string name;
        std::string bashFunction;
        std::size_t fewestOptions; // so that a help text read wrongly cannot pass
    };
    for (const Program& program :
         {Program{"coursedl", "_coursedl", 4}, Program{"coursedl-cli", "_coursedl_cli", 14}}) {
        SCOPED_TRACE(program.name);
        const Options help = helpOptions(programs + "/" + program.name);
        EXPECT_GE(help.size(), program.fewestOptions);
        EXPECT_EQ(manualPageOptions(fs::path(MANUAL_PAGE_FOLDER) / (program.name + ".1")), help)
            << "packaging/" << program.name << ".1.in, section OPTIONS";
        EXPECT_EQ(bashCompletionOptions(program.name, program.bashFunction), help)
            << "packaging/completion/coursedl.bash";
        EXPECT_EQ(zshCompletionOptions(program.name), help) << "packaging/completion/_coursedl";
    }
}

} // namespace
