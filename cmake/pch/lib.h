// The headers two of three library sources parse, precompiled once for the
// tree when COORD_PCH is on (cmake/Coord.cmake, coord_use_pch).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
