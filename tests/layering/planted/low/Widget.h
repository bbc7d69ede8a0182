#pragma once
// Planted: Qt belongs to no floor of this tree.
#include <QWidget>
#include "Local.h"
