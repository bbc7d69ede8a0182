#include "app/CompletionSound.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace {
const char* const completionSoundResource = ":/sound/chime.wav";
} // namespace

void playCompletionSound(QObject* owner) {
    if (!QFile::exists(QString::fromLatin1(completionSoundResource)) ||
        QMediaDevices::audioOutputs().isEmpty())
        return;
    // One effect per play, so a sound still playing from an earlier file is not cut
    // off; each effect deletes itself when it has finished or failed.
    auto effect = new QSoundEffect(owner);
    QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
        if (!effect->isPlaying())
            effect->deleteLater();
    });
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        if (effect->status() == QSoundEffect::Error)
            effect->deleteLater();
    });
    effect->setSource(QUrl(QStringLiteral("qrc") + QString::fromLatin1(completionSoundResource)));
    effect->play();
}
