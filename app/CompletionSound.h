#pragma once
// The short chime played after each finished file: a WAVE file compiled into the
// program as a Qt resource, played once without waiting for its end.

class QObject;

// A sound still playing from an earlier file is not cut off. Nothing happens without
// an audio output.
void playCompletionSound(QObject* owner);
