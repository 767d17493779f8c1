// The console's fixed tables and the checks over them (the login timing
// hash, auth-key tags, edge labels, terminal colours).
#include "internal/webui/frame/tables.h"

#include "internal/base/log.h"
#include "internal/crypto/password.h"
#include "internal/protocol/accounts.h"

namespace webui {

namespace {
bool lowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

const std::string& loginTimingHash() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the hash.
  static const std::string h = [] {
    auto r = crypto::HashPassword("velta-console-timing-dummy-password!");  // 36 characters
    if (!r) base::Fatal("webui: login timing hash: " + r.error().Text());
    return *r;
  }();
  return h;
}

bool authKeyTagOK(std::string_view tag) { return protocol::TagNameOK(tag); }

bool edgeLabelOK(std::string_view label) {
  // The empty test must come first, since front and back need at least one character. A single "a"
  // passes, "a-b" passes, "-a" and "a-" do not.
  if (label.empty() || !lowerDigit(label.front()) || !lowerDigit(label.back())) return false;
  for (char c : label) {
    if (!lowerDigit(c) && c != '-') return false;
  }
  return true;
}

bool terminalColorOK(std::string_view c) {
  // The length is tested before c[0] is read, so empty text is refused without touching it.
  // "#1a2B3c" passes; the short form "#abc" does not.
  if (c.size() != 7 || c[0] != '#') return false;
  for (char d : c.substr(1)) {
    if (!hexDigit(d)) return false;
  }
  return true;
}

}  // namespace webui
