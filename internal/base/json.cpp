// The JSON writer and reader with Go's encoding/json rules: quoting and
// escaping, skipping and validating values, and the typed reads.
#include "internal/base/json.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i] with Go's rules (no overlong forms,
// no surrogates, nothing above U+10FFFF). Returns its length, or 0 when
// the byte at i does not start a valid sequence.
std::size_t validRuneLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // n counts the bytes left from i. cont tests k < n before it reads, so a sequence cut off by the
  // end of s yields 0 instead of a read past the end.
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, so they fall through to the final return
  // 0, as stray continuation bytes 80 to BF do.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // Only the second byte has a narrowed range: after E0 it starts at A0, since lower values are
    // overlong, and after ED it stops at 9F, since ED A0 and up would encode the surrogates from
    // U+D800.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same idea for four bytes: F0 needs 90 or more to exclude overlong forms, and F4 allows
    // at most 8F because F4 90 would already be U+110000.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// ASCII bytes written as they are inside a string literal.
constexpr auto kPlain = [] {
  std::array<bool, 128> t{};
  // Besides the quote and backslash, '<', '>' and '&' are excluded, as Go's HTML-safe encoding
  // does. 0x7F counts as plain; the control bytes below 0x20 keep their initial false.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The length of the prefix of s that is written as it is.
std::size_t plainPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The c >= 0x80 test must come first, since kPlain has only 128 entries. Valid non-ASCII text
    // also stops the prefix here and takes the slower path in appendQuoted.
    if (c >= 0x80 || !kPlain[c]) break;
    ++i;
  }
  return i;
}

// Appends lead (when not 0), then s quoted, then trail (when not 0), for
// an s that needs no escaping: short texts in one append.
void appendPlainQuoted(std::string& out, char lead, std::string_view s, char trail) {
  char buf[128];
  // The 4 covers the two quotes plus lead and trail, so texts of up to 124 bytes go through the
  // stack buffer and longer ones are appended piece by piece.
  if (s.size() + 4 > sizeof buf) {
    if (lead) out.push_back(lead);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    if (trail) out.push_back(trail);
    return;
  }
  char* q = buf;
  if (lead) *q++ = lead;
  *q++ = '"';
  std::memcpy(q, s.data(), s.size());
  q += s.size();
  *q++ = '"';
  if (trail) *q++ = trail;
  out.append(buf, q);
}

// Copies runs of unchanged bytes in one append and writes an escape between them. Valid multi-byte
// characters stay in the run, apart from the two line separators below.
void appendQuoted(std::string& out, std::string_view s) {
  std::size_t i = plainPrefix(s);
  if (i == s.size()) return appendPlainQuoted(out, 0, s, 0);
  out.push_back('"');
  // start stays at 0 although i already stands after the plain prefix, so the first flush writes
  // that prefix too.
  std::size_t start = 0;
  // Writes the pending run [start, i). A branch that replaces input must flush before it appends
  // its escape, then move i past the replaced bytes and set start to i; otherwise text would be
  // lost, repeated or put out of order.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t n = validRuneLen(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWS(std::string_view s, std::size_t i) {
  while (i < s.size() && isWS(s[i])) ++i;
  return i;
}

// Skips a string starting at s[i] == '"'; returns the index after it.
std::size_t skipString(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      // Steps over the backslash and the byte after it, so an escaped quote does not end the
      // string. With a backslash as the last byte, i passes the end and the final return brings it
      // back to s.size(). This keeps the function usable on text that has not been validated, as
      // in tooDeep.
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

// Skips one value starting at s[i] in text already known to be valid JSON.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, because valid text always pairs them. Strings are
    // skipped whole, so in {"a":"}"} the brace inside the quotes is not counted.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isWS(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// Reads at most four characters as a hexadecimal number. A character that is not a hex digit
// counts as 0; callers pass literals whose escapes are already known to be valid.
std::uint32_t hex4(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
  }
  return v;
}

// The text of the (valid) string literal lit, quotes included.
std::string unquote(std::string_view lit) {
  std::string out;
  // Drops the quotes, so lit must be at least two bytes long.
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t r = hex4(s.substr(i + 1));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          std::uint32_t lo = hex4(s.substr(i + 3));
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        AppendUTF8(out, r);
        break;
      }
      // For the quote, backslash and slash the escaped character stands for itself.
      default: out.push_back(e);
    }
  }
  return out;
}

// The byte span of member `key` of the object text obj (last one wins, as
// in the parsed value).
std::optional<std::string_view> findMember(std::string_view obj, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = skipWS(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return found;
  i = skipWS(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    std::size_t kend = skipString(obj, i);
    std::string_view lit = obj.substr(i, kend - i);
    bool match = lit.find('\\') == std::string_view::npos ? lit.substr(1, lit.size() - 2) == key
                                                            : unquote(lit) == key;
    i = skipWS(obj, kend);
    if (i < obj.size() && obj[i] == ':') i = skipWS(obj, i + 1);
    std::size_t vend = skipValue(obj, i);
    // No early return: a later duplicate replaces the earlier span, so {"a":1,"a":2} gives 2 for
    // a.
    if (match) found = obj.substr(i, vend - i);
    i = skipWS(obj, vend);
    if (i < obj.size() && obj[i] == ',') i = skipWS(obj, i + 1);
  }
  return found;
}

// The byte span of element `index` of the array text arr, or nullopt when arr is not an array or
// is too short. The elements have no index to jump by, so the cost grows with the text before the
// one wanted.
std::optional<std::string_view> findElement(std::string_view arr, std::size_t index) {
  std::size_t i = skipWS(arr, 0);
  if (i >= arr.size() || arr[i] != '[') return std::nullopt;
  i = skipWS(arr, i + 1);
  for (std::size_t k = 0; i < arr.size() && arr[i] != ']'; ++k) {
    std::size_t vend = skipValue(arr, i);
    if (k == index) return arr.substr(i, vend - i);
    i = skipWS(arr, vend);
    if (i < arr.size() && arr[i] == ',') i = skipWS(arr, i + 1);
  }
  return std::nullopt;
}

}  // namespace

// f must be finite: the layout below is cut from the digits and exponent, which infinities and NaN
// do not have. Writer::Float checks this before calling.
std::string FormatFloat(double f) {
  // The shortest digits that read back as f, then laid out as Go does:
  // plain notation pads with zeros instead of printing the exact binary
  // value ("123456789000000000000", not "123456788999999995904").
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  double a = std::fabs(f);
  // The limits at which Go changes notation: 1e20 is written as 1 and twenty zeros, 1e21 as 1e+21,
  // 0.000001 in full and 0.0000001 as 1e-7.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int e = exp < 0 ? -exp : exp;
    // Go pads positive exponents to two digits and negative ones not at all.
    out.append(exp < 0 ? fmt::format("{}", e) : fmt::format("{:02}", e));
    return out;
  }
  // Zero is settled here; a negative zero has its sign in out already and gives -0.
  if (digits == "0") return out + "0";
  if (exp >= 0) {
    // For 1234.5 the digits are 12345 and exp is 3, so int_len is 4 and the point goes after 1234.
    // For 1200 the digits are 12, and two zeros fill up to int_len.
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else {
    out.append("0.");
    // 0.00123 has the digits 123 and exp -3, so two zeros come between the point and the digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

bool Valid(std::string_view text) { return nlohmann::json::accept(text.begin(), text.end()); }

// --- Writer ---------------------------------------------------------------

void Writer::beforeValue() {
  // Key has already written the comma and the colon, so the value right after it needs no
  // separator. The flag is cleared so that it covers one value only.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // first_ has one entry per open container, true until something is written in it. At the top
  // level the stack is empty and no comma is written.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::open(char c) {
  // The separator belongs to the enclosing container, so it must be settled before this
  // container's own entry is pushed.
  beforeValue();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::close(char c) {
  out_.push_back(c);
  if (!first_.empty()) first_.pop_back();
}

void Writer::fail(base::Error e) {
  // Keeps the first error; later ones are often its consequences and are dropped.
  if (!err_) err_ = std::move(e);
}

Writer& Writer::Key(std::string_view key) {
  // Does the comma work of beforeValue itself, so that comma, quoted key and colon can go out in a
  // single append when the key is plain.
  char comma = 0;
  if (!first_.empty()) {
    if (!first_.back()) comma = ',';
    first_.back() = false;
  }
  after_key_ = true;
  if (plainPrefix(key) == key.size()) {
    appendPlainQuoted(out_, comma, key, ':');
    return *this;
  }
  if (comma) out_.push_back(comma);
  appendQuoted(out_, key);
  out_.push_back(':');
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  beforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room here or in Uint.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Float(double v) {
  if (!std::isfinite(v)) {
    fail(base::Error(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    // null takes the place of the value, which keeps commas and keys in step while the caller goes
    // on writing. The recorded error makes Finish fail.
    return Null();
  }
  beforeValue();
  out_.append(FormatFloat(v));
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Time(const base::Time& t) {
  beforeValue();
  out_.push_back('"');
  t.AppendRFC3339Nano(out_);
  out_.push_back('"');
  return *this;
}

// Inserts JSON text that is already encoded, byte for byte: its white space and escapes are kept.
// Empty text is written as null, and invalid text is recorded as an error so that it cannot break
// the surrounding document.
Writer& Writer::Raw(std::string_view raw) {
  if (raw.empty()) return Null();
  if (!Valid(raw)) {
    fail(base::Error("json: invalid raw value"));
    return Null();
  }
  beforeValue();
  out_.append(raw);
  return *this;
}

Writer& Writer::Any(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return Bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Integers go through double as well, matching Go, where a number in an any-value is a
    // float64: 9007199254740993 is written as 9007199254740992.
    case nlohmann::json::value_t::number_float: return Float(v.get<double>());
    case nlohmann::json::value_t::string: return String(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return Array([&] {
        for (const auto& e : v) Any(e);
      });
    case nlohmann::json::value_t::object:
      // nlohmann's objects iterate in std::string order, which is byte order.
      return Object([&] {
        for (auto it = v.begin(); it != v.end(); ++it) {
          Key(it.key());
          Any(*it);
        }
      });
    default: return Null();
  }
}

void Writer::Reserve(std::size_t n) { out_.reserve(out_.size() + n); }

std::string Writer::Take() {
  std::string out = std::move(out_);
  // A moved-from string has unspecified contents, so it is cleared explicitly, together with the
  // container state, before the writer is used again.
  Clear();
  return out;
}

// err_ is not reset here, so a failure recorded earlier is still reported by Finish.
void Writer::Clear() {
  out_.clear();
  first_.clear();
  after_key_ = false;
}

base::Result<std::string> Writer::Finish() {
  if (err_) return base::Fail(*err_);
  return Take();
}

// --- Val ------------------------------------------------------------------

bool Val::IsNull() const { return v_->is_null(); }
bool Val::IsObject() const { return v_->is_object(); }
bool Val::IsArray() const { return v_->is_array(); }

std::string_view Val::Raw() const {
  // The span is looked up on first use and kept in src_, so a const call may write to the Val. The
  // parent's Raw is asked in turn, up to the root, whose span DecodeValue supplies. Asking for Raw
  // on each element of a long array rescans the array from its start every time.
  if (src_) return *src_;
  std::optional<std::string_view> s;
  if (parent_) s = by_index_ ? findElement(parent_->Raw(), index_) : findMember(parent_->Raw(), key_);
  // An empty view is stored when nothing is found, so the search is not repeated.
  src_ = s.value_or(std::string_view());
  return *src_;
}

// Builds the position from the root down, for error texts: member name of element 2 of users is
// users[2].name. The root is empty, and a member directly below it gets no leading dot.
std::string Val::Path() const {
  if (!parent_) return "";
  std::string p = parent_->Path();
  if (by_index_) return fmt::format("{}[{}]", p, index_);
  if (p.empty()) return std::string(key_);
  return fmt::format("{}.{}", p, key_);
}

std::optional<Val> Val::Member(std::string_view key) const {
  if (!v_->is_object()) return std::nullopt;
  auto it = v_->find(key);
  if (it == v_->end()) return std::nullopt;
  // The child points back to this Val for Raw and Path, so this Val must outlive it.
  return Val(&*it, this, key, 0, false);
}

// Calls fn for each member or element and stops at the first error, which it returns. Object
// members come in nlohmann's key order rather than text order, with duplicates already merged. Any
// other kind of value succeeds without a call. The child lives only for the duration of its call,
// so fn must not keep a reference to it.
base::Result<void> Val::Each(const std::function<base::Result<void>(std::string_view, const Val&)>& fn) const {
  if (v_->is_object()) {
    for (auto it = v_->begin(); it != v_->end(); ++it) {
      const std::string& k = it.key();
      Val child(&*it, this, k, 0, false);
      TRY(fn(k, child));
    }
  } else if (v_->is_array()) {
    std::size_t i = 0;
    for (const auto& e : *v_) {
      Val child(&e, this, {}, i++, true);
      TRY(fn({}, child));
    }
  }
  return {};
}

std::string_view Val::KindName() const {
  switch (v_->type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

base::Error Val::Fail(std::string_view what) const {
  std::string p = Path();
  if (p.empty()) return base::Error(fmt::format("json: {}", what));
  return base::Error(fmt::format("json: key {}: {}", Quote(p), what));
}

namespace detail {

base::Error WantError(const Val& v, std::string_view want) {
  // Numbers are quoted as they stand in the input, since the kind alone would not explain the
  // refusal: "want integer, got number 1.5".
  if (v.Json().is_number()) return v.Fail(fmt::format("want {}, got number {}", want, v.Raw()));
  return v.Fail(fmt::format("want {}, got {}", want, v.KindName()));
}

base::Result<void> ReadIntRange(const Val& v, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
  const auto& j = v.Json();
  // True for nlohmann's signed and unsigned integers. 1.0 and 1e3 are stored as floats and
  // refused, as is an integer too large for 64 bits.
  if (!j.is_number_integer()) return base::Fail(WantError(v, "integer"));
  // The parser stores non-negative integers as unsigned. They are compared as unsigned before the
  // cast, since a value above the int64 maximum would otherwise turn negative. Only hi is tested
  // here, which suffices for ranges whose lo is not above 0.
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (hi < 0 || u > static_cast<std::uint64_t>(hi)) return base::Fail(v.Fail(fmt::format("number {} out of range", v.Raw())));
    *out = static_cast<std::int64_t>(u);
    return {};
  }
  auto x = j.get<std::int64_t>();
  if (x < lo || x > hi) return base::Fail(v.Fail(fmt::format("number {} out of range", v.Raw())));
  *out = x;
  return {};
}

base::Result<void> ReadUintRange(const Val& v, std::uint64_t hi, std::uint64_t* out) {
  const auto& j = v.Json();
  if (!j.is_number_integer()) return base::Fail(WantError(v, "unsigned integer"));
  // A signed value can still be acceptable: "-0" is parsed as the signed integer 0. Negative ones
  // must be refused before the conversion below, which would turn -1 into a huge number.
  if (!j.is_number_unsigned()) {
    if (j.get<std::int64_t>() < 0) return base::Fail(v.Fail(fmt::format("number {} out of range", v.Raw())));
  }
  auto u = j.get<std::uint64_t>();
  if (u > hi) return base::Fail(v.Fail(fmt::format("number {} out of range", v.Raw())));
  *out = u;
  return {};
}

}  // namespace detail

// As in Go, null is not an error for the typed reads and leaves *out as it was, so a default set
// beforehand survives. On an error *out is unchanged too.
base::Result<void> Read(const Val& v, std::string* out) {
  if (v.IsNull()) return {};
  if (!v.Json().is_string()) return base::Fail(detail::WantError(v, "string"));
  *out = v.Json().get_ref<const std::string&>();
  return {};
}

base::Result<void> Read(const Val& v, bool* out) {
  if (v.IsNull()) return {};
  if (!v.Json().is_boolean()) return base::Fail(detail::WantError(v, "boolean"));
  *out = v.Json().get<bool>();
  return {};
}

base::Result<void> Read(const Val& v, std::int64_t* out) {
  if (v.IsNull()) return {};
  return detail::ReadIntRange(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), out);
}

base::Result<void> Read(const Val& v, std::uint64_t* out) {
  if (v.IsNull()) return {};
  return detail::ReadUintRange(v, std::numeric_limits<std::uint64_t>::max(), out);
}

base::Result<void> Read(const Val& v, double* out) {
  if (v.IsNull()) return {};
  if (!v.Json().is_number()) return base::Fail(detail::WantError(v, "number"));
  double d = v.Json().get<double>();
  if (!std::isfinite(d)) return base::Fail(v.Fail(fmt::format("number {} out of range", v.Raw())));
  *out = d;
  return {};
}

base::Result<void> Read(const Val& v, base::Time* out) {
  if (v.IsNull()) return {};
  if (!v.Json().is_string()) return base::Fail(detail::WantError(v, "time string"));
  auto t = base::Time::ParseRFC3339(v.Json().get_ref<const std::string&>());
  if (!t) return base::Fail(v.Fail(t.error().Text()));
  *out = *t;
  return {};
}

base::Result<void> Read(const Val& v, RawValue* out) {
  // No test for null here: a null is stored as the text null. The bytes are copied, so the result
  // does not depend on the decoded text staying alive.
  out->Bytes = std::string(v.Raw());
  return {};
}

namespace {

// text with every number token "-0" (an integer negative zero, outside
// strings) written "-0.0"; text itself when there is none.
std::string negativeZerosAsFloats(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      i = skipString(text, i);
      continue;
    }
    // The minus must begin a number: in 1e-0 it follows an e and belongs to the exponent. The test
    // on the byte after the 0 likewise leaves -0.5 and -0e1 alone. [-0,1] becomes [-0.0,1].
    const bool atNumber = i == 0 || std::string_view("0123456789.eE+-").find(text[i - 1]) == std::string_view::npos;
    if (atNumber && text.substr(i, 2) == "-0" &&
        (i + 2 == text.size() || std::string_view("0123456789.eE").find(text[i + 2]) == std::string_view::npos)) {
      out.append(text.substr(copied, i + 2 - copied)).append(".0");
      copied = i + 2;
    }
    ++i;
  }
  // A replacement sets copied to at least 2, so 0 means that nothing was changed.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

base::Result<void> Read(const Val& v, nlohmann::json* out) {
  *out = v.Json();
  // Go reads every number of an any-value as a float64, so "-0" keeps its
  // sign; nlohmann reads it as the integer 0. Such a value is read again
  // with its "-0" written as a float (when the raw text is indeed this
  // value: of duplicate keys, the text found may be another one's).
  const std::string_view raw = v.Raw();
  // A cheap test that spares most values the second parse.
  if (raw.find("-0") == std::string_view::npos) return {};
  const std::string fixed = negativeZerosAsFloats(raw);
  // Each replacement adds two bytes, so equal sizes mean that the "-0" found was in a string or
  // part of another number.
  if (fixed.size() == raw.size()) return {};
  try {
    if (nlohmann::json::parse(raw) == v.Json()) *out = nlohmann::json::parse(fixed);
  } catch (const std::exception&) {
    // raw is not the value's own text: keep the value as parsed
  }
  return {};
}

namespace {

// Go's decoder refuses input nested deeper than this; so do we, which also
// keeps copying and re-encoding decoded values off deep recursion.
constexpr int kMaxDepth = 10000;

// Counts open brackets outside strings without recursion: 10000 levels pass, 10001 do not. It runs
// before the text is validated, so mismatched brackets are left for the parser to refuse.
bool tooDeep(std::string_view s) {
  int depth = 0;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    ++i;
  }
  return false;
}

}  // namespace

// Parses text and calls fn with its root value. The document lives only until fn returns, so fn
// must copy out what it needs and keep no Val. An error from fn is returned unchanged.
base::Result<void> DecodeValue(std::string_view text, const std::function<base::Result<void>(const Val&)>& fn) {
  if (tooDeep(text)) return base::Fail(base::Error("json: exceeded max depth"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // nlohmann counts bytes from 1 and reports the position after the last byte when the text
    // stops early: "[1," has 3 bytes and fails at byte 4.
    if (e.byte >= text.size() + 1) return base::Fail(base::Error("json: unexpected end of input"));
    return base::Fail(fmt::format("json: invalid input at byte {}", e.byte));
  } catch (const std::exception&) {
    // Not every failure is a parse_error: a number beyond the range of double, such as 1e999,
    // raises nlohmann's out_of_range and ends up here.
    return base::Fail(base::Error("json: invalid input"));
  }
  // The top-level value's own bytes, without surrounding white space.
  std::size_t b = skipWS(text, 0);
  std::size_t e = text.size();
  while (e > b && isWS(text[e - 1])) --e;
  // The root has no parent to search, so it gets its text span directly; the Raw of every value
  // below it is derived from this one.
  Val root(&doc, text.substr(b, e - b));
  return fn(root);
}

}  // namespace base::json
