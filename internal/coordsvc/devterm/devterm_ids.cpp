// Checks of the relay, session and share ids that agents report for
// device terminals.
#include "internal/coordsvc/devterm/devterm_ids.h"

#include <algorithm>

namespace coordsvc {
namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lowerOrDigit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool validDevTermRelayID(std::string_view id) {
  return !id.empty() && id.size() <= 32 && lowerOrDigit(id.front()) &&
         std::all_of(id.begin(), id.end(), [](char c) { return lowerOrDigit(c) || c == '-'; });
}

bool validDevTermSessionID(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace coordsvc
