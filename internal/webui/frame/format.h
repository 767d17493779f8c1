// Formatting and ordering shared by the console's pages: the integers
// that forms carry, the readable duration, a device's display name, the avatar initial, the operating
// system kind, the role label, the virtual-IP order and the
// account-then-address order.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace webui {

// The one reader of an integer that a console form or query carries: the
// whole text is decimal digits, after one "-" only when min is negative
// (no "+", blank, point or exponent), and its value lies within
// [min, max]; anything else is none. Leading zeros are digits like any.
std::optional<std::int64_t> formInt(std::string_view text,
                                    std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                    std::int64_t max = std::numeric_limits<std::int64_t>::max());
// formInt of a text written exactly as its value prints back (no leading
// zero, no "-0").
std::optional<std::int64_t> canonicalFormInt(std::string_view text,
                                             std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                             std::int64_t max = std::numeric_limits<std::int64_t>::max());
// One or more decimal digits and nothing else (of any length).
bool decimalDigits(std::string_view text);

// Whole seconds (truncated, negative as 0): "59秒", "1分1秒", "1分",
// "1小时1分", "1小时"; seconds are dropped from an hour on.
std::string humanizeDuration(base::Duration d);

// A device's display name: the note when set, else the hostname; the line
// under it: the hostname when the note is the display name, else empty.
std::string devname(std::string_view hostname, std::string_view note);
std::string devsub(std::string_view hostname, std::string_view note);

// The rules as their JSON array ("domainSuffix", "dnsServerIP"); "[]" for
// none or when encoding fails.
std::string splitRulesJSON(const std::vector<protocol::SplitDNSRule>& rules);

// One code point from the front of s, which it consumes; nullopt for an
// invalid sequence, which consumes one byte.
std::optional<char32_t> nextRune(std::string_view& s);
// Line feed, carriage return and tab become a space; the other characters
// below U+0020 and U+007F are dropped; invalid UTF-8 becomes U+FFFD.
std::string stripControl(std::string_view s);
// The number of code points (each invalid byte counts as one).
std::size_t runeCount(std::string_view s);
// The non-empty pieces of the text between spaces, tabs, line feeds,
// carriage returns and commas, in order.
std::vector<std::string> splitRoutes(std::string_view text);

// "2006-01-02" and "2006-01-02 15:04" of the time (UTC, as stored).
std::string dateText(const base::Time& t);
std::string minuteText(const base::Time& t);

// "管理员", "所有者" or "成员".
std::string roleLabel(std::string_view role);

// "mac", "ios", "win" or "linux" by case-sensitive prefixes of the
// operating-system text.
std::string oskind(std::string_view os);

// The first letter or decimal digit of any script in s, upper-cased, as
// UTF-8; "?" when there is none. Invalid UTF-8 bytes are skipped.
std::string initial(std::string_view s);

// The Unicode facts initial uses, from the checked-in table.
bool isLetterOrDigit(char32_t c);
char32_t toUpper(char32_t c);

// An IPv4 address (also IPv4-mapped IPv6) as its 32-bit value.
std::optional<std::uint32_t> vipKey(std::string_view addr);
// Valid IPv4 addresses by value, before every other text; any other text
// sorts before nothing, so a stable sort keeps their order.
bool vipLess(std::string_view a, std::string_view b);
// By group (bytes), then vipLess, then name (bytes).
bool lessByAccountVIP(std::string_view groupA, std::string_view groupB, std::string_view addrA,
                      std::string_view addrB, std::string_view nameA, std::string_view nameB);

// Region id -> region name over the relay regions (a later region with the
// same id replaces an earlier one): the id itself when unknown or unnamed,
// "" for an empty id. Start-up builds one for the console and one for the
// relay probe collector.
std::function<std::string(std::string_view)> MakeRegionNameResolver(const std::vector<protocol::DerpRegion>& regions);

}  // namespace webui
