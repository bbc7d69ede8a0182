#pragma once
// Planted: low may not stand on high.
#include "high/High.h"
#include <string>
