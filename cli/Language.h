#pragma once
// The command line's language: Chinese under a Chinese locale (zh_*), English under any
// other, one language for the whole run. Messages are written in English in the
// sources, as _("...") (or N_("...") where a table holds them and _() is applied where
// they are shown), and looked up in the catalog of the run's language (po/, installed as
// share/locale/LANG/LC_MESSAGES/coursedl-cli.mo).

#include <initializer_list>
#include <string>
#include <string_view>

// The message catalogs' domain.
inline constexpr const char* messageDomain = "coursedl-cli";

// The locale variables as they stand: LC_ALL, LC_MESSAGES, LANG.
struct LocaleVariables {
    const char* all = nullptr;
    const char* messages = nullptr;
    const char* lang = nullptr;
};
LocaleVariables localeVariablesOfProcess();

// Whether the messages are Chinese: the first of LC_ALL, LC_MESSAGES and LANG that is
// set and not empty names a zh locale ("zh", "zh_CN.UTF-8", "zh_TW@...").
bool chineseLocale(const LocaleVariables& variables);

// Chooses the run's language from the locale variables and binds the catalogs found
// beside the program (the build tree's or the installed share/locale). The locale is
// C.UTF-8 whatever the variables name, so that the output is UTF-8 and the language is
// Chinese even where no Chinese locale is generated. Sets LANGUAGE and the locale: call
// at the start of main, before any thread starts.
void setUpLanguage();

// Whether this run speaks Chinese (after setUpLanguage()).
bool speaksChinese();

// `message` in the run's language; `message` itself where the catalog has none.
std::string translated(const char* message);

// `pattern` with "{1}", "{2}", ... replaced by the values in order, so that a
// translation may put them where its language wants them.
std::string filled(std::string_view pattern, std::initializer_list<std::string_view> values);

#define _(message) translated(message)
#define N_(message) message
