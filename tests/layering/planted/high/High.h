#pragma once
// Allowed: high stands on low.
#include "low/Low.h"
