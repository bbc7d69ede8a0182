#include "app/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

std::unique_ptr<QTranslator> loadQtTranslation(const QLocale& locale, const QString& folder) {
    auto translator = std::make_unique<QTranslator>();
    // Tries each of the locale's interface languages ("de-AT", then "de", ...).
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
        return translator;
    if (translator->load(QStringLiteral("qtbase_zh_CN"), folder))
        return translator;
    return nullptr;
}

void installQtTranslations() {
    auto translator =
        loadQtTranslation(QLocale::system(), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!translator)
        return;
    // The application owns it from here on.
    translator->setParent(QCoreApplication::instance());
    QCoreApplication::installTranslator(translator.release());
}
