#pragma once
// The word the engine sends its host when a task's reported state changes, so that the
// host need not keep asking. The host registers one callback for the process (an export
// beside the six operations); the engine thread calls it after publishing the change,
// with no lock of the engine's held.

#include "contract/dlengine.h"

#include <cstdint>

// Replaces the callback (null: none). Once it returns, no call of the one replaced is
// under way any more; it must therefore not be called from inside a callback.
void setChangeCallback(DlengineChangeCallback callback, void* context);
// Calls the callback, if any, for `handle`.
void tellChange(std::int32_t handle) noexcept;
