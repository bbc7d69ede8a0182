#pragma once
// How an aria2 exit status reads as one of the engine's failure codes.

#include "contract/dlengine.h"

// The engine's code for an aria2 exit status (the numbers of aria2c's manual).
DlengineFailure failureCodeForAria2Status(int status);
