#pragma once
// Qt's own texts (dialog buttons, the folder dialog) in the user's language.

#include <QLocale>
#include <QString>

#include <memory>

class QTranslator;

// Qt's translation (qtbase_*.qm in `folder`) for `locale`, or, when there is none for it,
// the Simplified Chinese one that suits this Chinese interface. nullptr when neither can
// be loaded (the texts then stay English).
std::unique_ptr<QTranslator> loadQtTranslation(const QLocale& locale, const QString& folder);

// Installs Qt's translation for the system locale from Qt's translations folder into the
// running application. Needs a QCoreApplication.
void installQtTranslations();
