// JSON with the wire rules our peers speak (Go's encoding/json):
//
//   * Writer: a streaming writer that emits keys in the order the code
//     writes them, omits empty values on request, writes absent lists as
//     null and empty ones as [], sorts map keys by bytes, escapes <, >, &,
//     U+2028 and U+2029, replaces invalid UTF-8 with U+FFFD, prints floats
//     as Go does and splices raw values byte for byte.
//   * Decoding: Decode/Get over a parsed document. Unknown keys are
//     ignored, a missing key or a JSON null leaves the field at its zero
//     value, a wrong kind or an out-of-range number is an error naming the
//     key, and raw values keep their original bytes.
//
// A wire record is written by one function and read by one function, both
// found by argument-dependent lookup:
//
//   void writeJSON(base::json::Writer& j, const LinkStatusReport& r) {
//     j.Object([&] {
//       j.Key("peerId").String(r.PeerID);
//       j.KeyOmitEmpty("rxBytes", r.RxBytes);
//       j.Key("observedAt").Time(r.ObservedAt);
//     });
//   }
//   base::Result<void> readJSON(const base::json::Obj& o, LinkStatusReport* r) {
//     TRY(base::json::Get(o, "peerId", &r->PeerID));
//     TRY(base::json::Get(o, "rxBytes", &r->RxBytes));
//     return base::json::Get(o, "observedAt", &r->ObservedAt);
//   }
//
// Embedded records (whose keys merge into the enclosing object): split the
// embedded record's writer into a function that writes only its keys and
// call that inside the enclosing Object lambda; decode by calling the
// embedded record's readJSON on the same Obj:
//
//   void writeKeys(base::json::Writer& j, const Device& d) { j.Key("id").String(d.ID); ... }
//   void writeJSON(base::json::Writer& j, const Device& d) { j.Object([&] { writeKeys(j, d); }); }
//   void writeJSON(base::json::Writer& j, const Outer& o) {
//     j.Object([&] { writeKeys(j, o.Device); j.Key("token").String(o.Token); });
//   }
//   base::Result<void> readJSON(const base::json::Obj& o, Outer* r) {
//     TRY(readJSON(o, &r->Device));
//     return base::json::Get(o, "token", &r->Token);
//   }
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace base::json {

// A raw JSON value kept as its exact bytes. Empty means absent and is
// written as null.
struct RawValue {
  std::string Bytes;
  bool empty() const { return Bytes.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

namespace detail {
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};
// Maps with string keys (std::map, std::unordered_map, ...).
template <typename T>
concept StringMap = requires { typename T::mapped_type; } &&
                    std::is_convertible_v<const typename T::key_type&, std::string_view>;
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
}  // namespace detail

// Go's float text for a finite double: the shortest text that reads back
// as the same value, in exponent form when |f| < 1e-6 or |f| >= 1e21
// ("1e+21", "1e-7"), otherwise plain ("1", "0.5", "100000000000000000000").
std::string FormatFloat(double f);

// s as a JSON string literal with Go's escaping (quotes included).
std::string Quote(std::string_view s);

// Whether text is exactly one JSON value (surrounding white space allowed).
bool Valid(std::string_view text);

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes the key of the next member of the current object.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // NaN and infinities cannot be written: they put the writer into its
  // error state (Err) and write null in their place.
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // RFC 3339 with as many fraction digits as the value has (up to nine).
  Writer& Time(const base::Time& t);
  // Splices a JSON value byte for byte; empty writes null. Text that is
  // not one JSON value puts the writer into its error state.
  Writer& Raw(std::string_view raw);
  Writer& Raw(const RawValue& raw) { return Raw(std::string_view(raw.Bytes)); }
  // Writes a value decoded as "any JSON value" the way Go re-encodes one:
  // every number as a float64, object keys in byte order.
  Writer& Any(const nlohmann::json& v);

  template <typename F>
  Writer& Object(F&& body) {
    open('{');
    std::forward<F>(body)();
    close('}');
    return *this;
  }
  template <typename F>
  Writer& Array(F&& body) {
    open('[');
    std::forward<F>(body)();
    close(']');
    return *this;
  }

  // Writes any supported value: strings, bool, integers, floats, Time,
  // RawValue, optional<X> (null when absent), vector<X> ([] when empty),
  // maps with string keys (written in key byte order), and records with a writeJSON found by
  // argument-dependent lookup.
  template <typename T>
  Writer& Value(const T& v);

  // A list written with `each(elem)` writing one value per element:
  // [] when empty; the optional form writes null when absent.
  template <typename T, typename F>
  Writer& List(const std::vector<T>& v, F&& each) {
    open('[');
    for (const auto& e : v) each(e);
    close(']');
    return *this;
  }
  template <typename T, typename F>
  Writer& List(const std::optional<std::vector<T>>& v, F&& each) {
    if (!v) return Null();
    return List(*v, std::forward<F>(each));
  }
  // A list that is absent when `present` is false (null) and [] when empty.
  template <typename T, typename F>
  Writer& List(const std::vector<T>& v, bool present, F&& each) {
    if (!present) return Null();
    return List(v, std::forward<F>(each));
  }

  // A map written with `each(value)` per entry, keys in ascending byte
  // order whatever the container's own order. Works for any container of
  // pairs with string-like keys.
  template <typename M, typename F>
  Writer& Map(const M& m, F&& each) {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    open('{');
    for (auto* e : entries) {
      Key(e->first);
      each(e->second);
    }
    close('}');
    return *this;
  }
  template <typename M, typename F>
  Writer& Map(const std::optional<M>& m, F&& each) {
    if (!m) return Null();
    return Map(*m, std::forward<F>(each));
  }

  // Writes key and value unless the value is empty: false, 0, "", an empty
  // or absent list or map, an absent optional, an empty raw value. A Time
  // held by value is never empty and is always written.
  template <typename T>
  Writer& KeyOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Key(key).Value(v);
    return *this;
  }
  // The same for lists, maps and optionals whose elements are written by
  // `each`.
  template <typename T, typename F>
  Writer& KeyOmitEmpty(std::string_view key, const T& v, F&& each) {
    if (IsEmpty(v)) return *this;
    Key(key);
    if constexpr (detail::is_vector<T>::value) {
      return List(v, std::forward<F>(each));
    } else if constexpr (detail::is_optional<T>::value) {
      using U = typename T::value_type;
      if constexpr (detail::is_vector<U>::value) {
        return List(*v, std::forward<F>(each));
      } else {
        each(*v);
        return *this;
      }
    } else {
      return Map(v, std::forward<F>(each));
    }
  }

  template <typename T>
  static bool IsEmpty(const T& v) {
    if constexpr (std::is_same_v<T, base::Time>) {
      return false;
    } else if constexpr (std::is_same_v<T, bool>) {
      return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
      return v == 0;
    } else if constexpr (detail::StringLike<T>) {
      return std::string_view(v).empty();
    } else if constexpr (std::is_same_v<T, RawValue>) {
      return v.empty();
    } else if constexpr (detail::is_optional<T>::value) {
      return !v.has_value();
    } else {
      return v.empty();  // lists and maps
    }
  }

  // Makes room for n more bytes of output, for writers that know the
  // rough size of what they write.
  void Reserve(std::size_t n);

  // The first error met (a NaN, an invalid raw value), if any.
  const std::optional<base::Error>& Err() const { return err_; }
  // The text written so far; the writer is left empty.
  std::string Take();
  // The text written so far, left in the writer.
  std::string_view Text() const { return out_; }
  // Empties the writer as Take does, but keeps its buffer for what it
  // writes next: a writer of many small texts copied out one by one grows
  // its buffer once.
  void Clear();
  // The text, or the first error met.
  base::Result<std::string> Finish();

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void fail(base::Error e);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  std::optional<base::Error> err_;
};

// Encodes a record (or any value Writer::Value accepts).
template <typename T>
base::Result<std::string> Encode(const T& v) {
  Writer j;
  j.Value(v);
  return j.Finish();
}

// ---------------------------------------------------------------------------
// Decoding.

// A value inside a parsed document: a view that is valid while the
// document (and the Val it was reached from) lives. Records are read from
// an Obj, which is a Val holding an object or null.
class Val {
 public:
  bool IsNull() const;
  bool IsObject() const;
  bool IsArray() const;
  // The parsed value (nlohmann).
  const nlohmann::json& Json() const { return *v_; }
  // The value's original bytes in the input.
  std::string_view Raw() const;
  // Where the value sits, for error texts: "peers[2].id".
  std::string Path() const;

  // Member `key` of an object, if present.
  std::optional<Val> Member(std::string_view key) const;
  // Calls fn for each member (objects, in key order) or element (arrays,
  // key empty), stopping at the first error.
  base::Result<void> Each(const std::function<base::Result<void>(std::string_view key, const Val&)>& fn) const;

  // An error "json: key "<path>": <what>" for this value.
  base::Error Fail(std::string_view what) const;
  // The kind of value, as a word for error texts ("string", "number", ...).
  std::string_view KindName() const;

  Val(const nlohmann::json* v, std::string_view src) : v_(v), src_(src) {}

 private:
  Val(const nlohmann::json* v, const Val* parent, std::string_view key, std::size_t index, bool by_index)
      : v_(v), parent_(parent), key_(key), index_(index), by_index_(by_index) {}
  const nlohmann::json* v_ = nullptr;
  const Val* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool by_index_ = false;
  mutable std::optional<std::string_view> src_;  // found on demand
};
using Obj = Val;

// Readers of one value. A JSON null leaves *out unchanged (optional and
// list outputs are reset to absent).
base::Result<void> Read(const Val& v, std::string* out);
base::Result<void> Read(const Val& v, bool* out);
base::Result<void> Read(const Val& v, std::int64_t* out);
base::Result<void> Read(const Val& v, std::uint64_t* out);
base::Result<void> Read(const Val& v, double* out);
base::Result<void> Read(const Val& v, base::Time* out);
// Keeps the original bytes; JSON null is kept as "null".
base::Result<void> Read(const Val& v, RawValue* out);
// Any JSON value, as parsed.
base::Result<void> Read(const Val& v, nlohmann::json* out);

namespace detail {
base::Result<void> ReadIntRange(const Val& v, std::int64_t lo, std::int64_t hi, std::int64_t* out);
base::Result<void> ReadUintRange(const Val& v, std::uint64_t hi, std::uint64_t* out);
base::Error WantError(const Val& v, std::string_view want);
}  // namespace detail

// Integers of other widths, with their own range.
template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t> && !std::is_same_v<T, std::uint64_t>)
base::Result<void> Read(const Val& v, T* out) {
  if (v.IsNull()) return {};
  if constexpr (std::is_signed_v<T>) {
    std::int64_t x = 0;
    TRY(detail::ReadIntRange(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &x));
    *out = static_cast<T>(x);
  } else {
    std::uint64_t x = 0;
    TRY(detail::ReadUintRange(v, std::numeric_limits<T>::max(), &x));
    *out = static_cast<T>(x);
  }
  return {};
}

template <typename T>
base::Result<void> Read(const Val& v, std::optional<T>* out);
template <typename T, typename A>
base::Result<void> Read(const Val& v, std::vector<T, A>* out);
template <typename T, typename C, typename A>
base::Result<void> Read(const Val& v, std::map<std::string, T, C, A>* out);

// Records: anything with a readJSON(const Obj&, T*) found by
// argument-dependent lookup. Null leaves the record unchanged; a value
// that is not an object is an error.
template <typename T>
  requires requires(const Obj& o, T* t) {
    { readJSON(o, t) } -> std::same_as<base::Result<void>>;
  }
base::Result<void> Read(const Val& v, T* out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return base::Fail(detail::WantError(v, "object"));
  return readJSON(v, out);
}

template <typename T>
base::Result<void> Read(const Val& v, std::optional<T>* out) {
  if (v.IsNull()) {
    out->reset();
    return {};
  }
  T tmp{};
  TRY(Read(v, &tmp));
  *out = std::move(tmp);
  return {};
}

template <typename T, typename A>
base::Result<void> Read(const Val& v, std::vector<T, A>* out) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (!v.IsArray()) return base::Fail(detail::WantError(v, "list"));
  std::vector<T, A> tmp;
  TRY(v.Each([&](std::string_view, const Val& e) -> base::Result<void> {
    tmp.emplace_back();
    return Read(e, &tmp.back());
  }));
  *out = std::move(tmp);
  return {};
}

template <typename T, typename C, typename A>
base::Result<void> Read(const Val& v, std::map<std::string, T, C, A>* out) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (!v.IsObject()) return base::Fail(detail::WantError(v, "object"));
  std::map<std::string, T, C, A> tmp;
  TRY(v.Each([&](std::string_view key, const Val& e) -> base::Result<void> {
    return Read(e, &tmp[std::string(key)]);
  }));
  *out = std::move(tmp);
  return {};
}

// Reads member `key` of o into *out; a missing key leaves *out unchanged.
template <typename T>
base::Result<void> Get(const Obj& o, std::string_view key, T* out) {
  auto m = o.Member(key);
  if (!m) return {};
  return Read(*m, out);
}

// Named forms of Get, for readability at call sites.
inline base::Result<void> GetString(const Obj& o, std::string_view k, std::string* out) { return Get(o, k, out); }
inline base::Result<void> GetBool(const Obj& o, std::string_view k, bool* out) { return Get(o, k, out); }
inline base::Result<void> GetInt64(const Obj& o, std::string_view k, std::int64_t* out) { return Get(o, k, out); }
inline base::Result<void> GetUint64(const Obj& o, std::string_view k, std::uint64_t* out) { return Get(o, k, out); }
inline base::Result<void> GetFloat(const Obj& o, std::string_view k, double* out) { return Get(o, k, out); }
inline base::Result<void> GetTime(const Obj& o, std::string_view k, base::Time* out) { return Get(o, k, out); }
inline base::Result<void> GetRaw(const Obj& o, std::string_view k, RawValue* out) { return Get(o, k, out); }

// Parses text and hands its top-level value to fn. Parse failures are
// errors ("json: invalid input ..."); nothing escapes as an exception.
base::Result<void> DecodeValue(std::string_view text, const std::function<base::Result<void>(const Val&)>& fn);

// Decodes a whole document into a record (or any readable value). A
// top-level null leaves *out unchanged.
template <typename T>
base::Result<void> Decode(std::string_view text, T* out) {
  return DecodeValue(text, [&](const Val& v) { return Read(v, out); });
}

// ---------------------------------------------------------------------------

template <typename T>
Writer& Writer::Value(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return Time(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Float(v);
  } else if constexpr (detail::StringLike<T>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return Raw(v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return Null();
    return Value(*v);
  } else if constexpr (detail::is_vector<T>::value) {
    return List(v, [&](const auto& e) { Value(e); });
  } else if constexpr (detail::StringMap<T>) {
    return Map(v, [&](const auto& e) { Value(e); });
  } else {
    writeJSON(*this, v);
    return *this;
  }
}

}  // namespace base::json
