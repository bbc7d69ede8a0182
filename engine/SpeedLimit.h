#pragma once
// The speed of all transfers together, for the whole process: what dlengineSetSpeedLimit
// last asked for. The engine thread gives it to its session, at once while the session is
// open, and again to every session it opens.

#include <cstdint>

// Bytes per second; 0: no limit.
std::int64_t currentSpeedLimit();
// A negative limit counts as none; one above what aria2 takes is lowered to it.
void setSpeedLimit(std::int64_t bytesPerSecond);
