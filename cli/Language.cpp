#include "cli/Language.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <libintl.h>

namespace {

bool chinese = false;

const char* firstSet(std::initializer_list<const char*> values) {
    for (const char* value : values) {
        if (value != nullptr && *value != '\0')
            return value;
    }
    return nullptr;
}

// The catalogs' folder: share/locale at the same place relative to the program in the
// build tree and installed; else where the build would install them.
std::string catalogFolder() {
    namespace fs = std::filesystem;
    std::error_code failed;
    const fs::path program = fs::read_symlink("/proc/self/exe", failed);
    if (!failed) {
        const fs::path beside =
            (program.parent_path() / COURSEDL_LOCALE_DIR_FROM_PROGRAM).lexically_normal();
        if (fs::is_directory(beside, failed))
            return beside.string();
    }
    return COURSEDL_INSTALLED_LOCALE_DIR;
}

} // namespace

LocaleVariables localeVariablesOfProcess() {
    return {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")};
}

bool chineseLocale(const LocaleVariables& variables) {
    const char* name = firstSet({variables.all, variables.messages, variables.lang});
    if (name == nullptr)
        return false;
    const std::string_view locale(name);
    // "zh" alone, or followed by a territory, a code set or a modifier.
    return locale.starts_with("zh") &&
           (locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@');
}

void setUpLanguage() {
    chinese = chineseLocale(localeVariablesOfProcess());
    // glibc translates nothing in a locale that is not generated on the machine, and
    // LANGUAGE is looked at only outside the C locale: the locale is C.UTF-8 (always
    // there, and UTF-8 for the output) and LANGUAGE names the catalog, whatever the
    // user's LANGUAGE said, so that the messages follow LC_ALL, LC_MESSAGES and LANG.
    if (chinese)
        ::setenv("LANGUAGE", "zh_CN", 1);
    else
        ::unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, "C.UTF-8");
    ::bindtextdomain(messageDomain, catalogFolder().c_str());
    ::bind_textdomain_codeset(messageDomain, "UTF-8");
    // Naming the domain again drops the translations glibc keeps, which it knows by the
    // locale's name alone: a second call (a test) may have changed only LANGUAGE.
    ::textdomain(::textdomain(nullptr));
}

bool speaksChinese() {
    return chinese;
}

std::string translated(const char* message) {
    return ::dgettext(messageDomain, message);
}

std::string filled(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // "{N}" with N from 1 to 9.
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
            pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (index < values.size()) {
                out += *(values.begin() + index);
                i += 2;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}
