// The headers every test source parses, precompiled once for the tree when
// COORD_PCH is on (cmake/Coord.cmake, coord_use_pch).
#include "cmake/pch/lib.h"

#include <gtest/gtest.h>
