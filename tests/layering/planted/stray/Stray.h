#pragma once
// Planted: a folder with sources and no line in the table.
