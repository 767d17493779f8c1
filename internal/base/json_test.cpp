/*
 * Checks the JSON writer and decoder against literal expected text. The writing tests mostly run a
 * small callback through str, which gives it a new Writer, expects no error and returns the text
 * for comparison; tests that expect an error, or reuse a writer, hold one themselves. The decoding
 * tests fill a Rec, whose members between them reach the scalar, raw, optional, list, map and
 * nested record readers. Inner has both a writeJSON and a readJSON, and Rec has only a readJSON.
 * They sit in the same unnamed namespace as their types, because the templates in json.h find them
 * by argument-dependent lookup. Many tests are tables of cases, so a new case is usually one more
 * row.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace {

using base::json::Writer;

std::string str(const std::function<void(Writer&)>& f) {
  Writer j;
  f(j);
  // EXPECT and not ASSERT: gtest's fatal assertions return void, so they don't compile in a
  // function that returns a string. A failure here is recorded and the text is still returned for
  // the caller to compare.
  EXPECT_FALSE(j.Err().has_value());
  return j.Take();
}

TEST(JSONWriter, StringEscapingAsGo) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"<", R"("\u003c")"},
           {"a>b&c", R"("a\u003eb\u0026c")"},
           {"q\"b\\", R"("q\"b\\")"},
           {"\n\r\t", R"("\n\r\t")"},
           {"\b\f", R"("\b\f")"},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"\u2028x\u2029", R"("\u2028x\u2029")"},
           {"é中😀", "\"é中😀\""},
           {"\xff", R"("\ufffd")"},
           {"a\xc3", R"("a\ufffd")"},                  // truncated sequence
           {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
           {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real U+FFFD stays as is
           {"/", R"("/")"},
       }) {
    EXPECT_EQ(str([&](Writer& j) { j.String(c.in); }), c.want) << c.in;
  }
}

// Keys and strings of every length, plain or with an escape after a long
// plain run, as members of one object: each comes out whole, separated as
// it should be.
TEST(JSONWriter, LongPlainAndEscapedTextsOfAnyLength) {
  for (std::size_t n : {0, 1, 120, 123, 124, 125, 200, 70000}) {
    const std::string plain(n, 'k');
    // The one character that needs escaping comes last, so the whole plain run before it has to
    // survive as well.
    const std::string escaped = plain + "<";
    const std::string got = str([&](Writer& j) {
      j.Object([&] {
        j.Key(plain).String(plain);
        j.Key(escaped).String(escaped);
        j.Key("n").Uint(n);
      });
    });
    const std::string qe = "\"" + plain + "\\u003c\"";
    EXPECT_EQ(got, "{\"" + plain + "\":\"" + plain + "\"," + qe + ":" + qe + ",\"n\":" + std::to_string(n) + "}") << n;
  }
}

TEST(JSONWriter, NumbersAsGo) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows sit on both sides of the two switches to exponent form: 1e20 is plain and 1e21 is
  // not, 0.000001 is plain and 0.0000001 is not. Comparing text matters for -0.0, which equals 0.0
  // as a double and differs only in its printed sign.
  for (const auto& c : std::vector<Case>{
           {1.0, "1"},
           {0, "0"},
           {-0.0, "-0"},
           {0.5, "0.5"},
           {0.1, "0.1"},
           {1e21, "1e+21"},
           {1e20, "100000000000000000000"},
           {123456789e12, "123456789000000000000"},
           {0.000001, "0.000001"},
           {0.0000001, "1e-7"},
           {-1.5e-7, "-1.5e-7"},
           {1e-100, "1e-100"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {3.14159, "3.14159"},
           {5e-324, "5e-324"},
       }) {
    EXPECT_EQ(str([&](Writer& j) { j.Float(c.in); }), c.want) << c.in;
  }
  // Both limits need more digits than a double holds exactly, so these fail if integers are ever
  // routed through Float.
  EXPECT_EQ(str([](Writer& j) { j.Uint(std::numeric_limits<std::uint64_t>::max()); }), "18446744073709551615");
  EXPECT_EQ(str([](Writer& j) { j.Int(std::numeric_limits<std::int64_t>::min()); }), "-9223372036854775808");

  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // A Writer of its own, since str expects no error. Float puts null in place of the bad number,
    // so the text alone would look like a valid list; the failure shows only through Err and
    // Finish.
    Writer j;
    j.Array([&] { j.Float(bad); });
    ASSERT_TRUE(j.Err().has_value());
    EXPECT_FALSE(j.Finish().has_value());
  }
}

struct Inner {
  std::string ID;
  std::int64_t N = 0;
};
// Writes members without braces, so it must run inside an open Object. That lets writeJSON and an
// enclosing record share it.
void writeKeys(Writer& j, const Inner& r) {
  j.Key("id").String(r.ID);
  j.KeyOmitEmpty("n", r.N);
}
// Reached from the last branch of Writer::Value, which is how vectors and maps of Inner are
// written below without a callback.
void writeJSON(Writer& j, const Inner& r) {
  j.Object([&] { writeKeys(j, r); });
}

TEST(JSONWriter, ObjectsListsMapsAndOmission) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> write;
    std::string want;
  };
  // Three kinds of emptiness: a plain empty list and a present but empty optional both give [],
  // and only the absent optional gives null.
  std::vector<std::string> none;
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  for (const auto& c : std::vector<Case>{
           {"omit empty scalars",
            [](Writer& j) {
              j.Object([&] {
                j.KeyOmitEmpty("b", false);
                // A plain int, while the next line passes a 64-bit unsigned value; both take the
                // arithmetic branch of IsEmpty.
                j.KeyOmitEmpty("i", 0);
                j.KeyOmitEmpty("u", std::uint64_t{0});
                j.KeyOmitEmpty("f", 0.0);
                j.KeyOmitEmpty("s", std::string());
                j.KeyOmitEmpty("l", std::vector<std::string>{});
                j.KeyOmitEmpty("m", std::map<std::string, int>{});
                j.KeyOmitEmpty("o", std::optional<std::string>{});
                j.KeyOmitEmpty("r", base::json::RawValue{});
              });
            },
            "{}"},
           {"omit keeps set values and the zero time",
            [](Writer& j) {
              j.Object([&] {
                j.KeyOmitEmpty("b", true);
                j.KeyOmitEmpty("s", "x");
                // An optional counts as empty only when it holds nothing, so one holding "" is
                // written, unlike the bare empty string in the case above.
                j.KeyOmitEmpty("o", std::optional<std::string>{""});
                j.KeyOmitEmpty("t", base::Time{});
              });
            },
            R"({"b":true,"s":"x","o":"","t":"0001-01-01T00:00:00Z"})"},
           {"absent list null, empty list []",
            [&](Writer& j) {
              j.Object([&] {
                j.Key("absent").Value(absent);
                j.Key("empty").Value(empty);
                j.Key("plain").Value(none);
                // The flag decides before the list is looked at: the same empty vector that gave
                // [] under "plain" gives null here.
                j.Key("flag").List(none, false, [&](const std::string& s) { j.String(s); });
              });
            },
            R"({"absent":null,"empty":[],"plain":[],"flag":null})"},
           {"map keys in byte order",
            [](Writer& j) {
              // An unordered_map has no useful order of its own, so the result depends on the sort
              // in Map. Bytes compare as unsigned: "B" (0x42) comes before "a" (0x61), and "é",
              // whose first byte is 0xc3, comes last.
              std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}, {"é", 4}, {"", 5}};
              j.Map(m, [&](int v) { j.Int(v); });
            },
            R"({"":5,"B":3,"a":1,"b":2,"é":4})"},
           {"map values through Value",
            [](Writer& j) {
              // Value calls itself through each layer: the map goes to Map, each vector to List
              // and each Inner to writeJSON. The empty vector under "y" becomes [], not null.
              std::unordered_map<std::string, std::vector<Inner>> m{{"z", {{"a", 1}}}, {"y", {}}};
              j.Value(m);
            },
            R"({"y":[],"z":[{"id":"a","n":1}]})"},
           {"nested records and arrays",
            [](Writer& j) {
              std::vector<Inner> in{{"a", 1}, {"b", 0}};
              j.Object([&] {
                j.Key("list").Value(in);
                j.Key("arr").Array([&] {
                  j.Int(1);
                  j.Null();
                  j.Array([] {});
                  j.Object([] {});
                });
              });
            },
            R"({"list":[{"id":"a","n":1},{"id":"b"}],"arr":[1,null,[],{}]})"},
           {"embedded record keys merge",
            [](Writer& j) {
              Inner in{"dev", 7};
              j.Object([&] {
                writeKeys(j, in);
                j.Key("token").String("t");
              });
            },
            R"({"id":"dev","n":7,"token":"t"})"},
           {"raw spliced byte for byte, empty is null",
            [](Writer& j) {
              j.Object([&] {
                j.Key("r").Raw(R"({ "z": 1e3,  "a": [ ] })");
                j.Key("e").Raw("");
              });
            },
            R"({"r":{ "z": 1e3,  "a": [ ] },"e":null})"},
           {"keys escaped",
            [](Writer& j) { j.Object([&] { j.Key("<k>").Int(1); }); },
            R"({"\u003ck\u003e":1})"},
       }) {
    EXPECT_EQ(str(c.write), c.want) << c.name;
  }

  // "any JSON value" is re-encoded as Go does: numbers as float64, sorted keys.
  EXPECT_EQ(str([](Writer& j) {
              // 9007199254740993 is 2^53 + 1, which a double can't hold, so it is rounded to
              // 9007199254740992. In the same way 1.0 becomes 1 and 1e3 becomes 1000.
              j.Any(nlohmann::json::parse(R"({"z":[1.0,1e3,true,null,"<"],"a":{"y":2,"b":9007199254740993}})"));
            }),
            R"({"a":{"b":9007199254740992,"y":2},"z":[1,1000,true,null,"\u003c"]})");

  // A negative zero stays one however it is written, as a float64 does;
  // inside strings and in other numbers "-0" is left alone.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"-0", "-0"},
           {"-0.0", "-0"},
           {"-0e8", "-0"},
           {R"([-0,{"a":-0,"b":"-0"},-0.5,-0e1,10,-10,1e-0])", R"([-0,{"a":-0,"b":"-0"},-0.5,-0,10,-10,1])"},
           {R"({"a":-0,"a":1})", R"({"a":1})"},
       }) {
    nlohmann::json v;
    // Read through Decode and not nlohmann's own parse, which turns -0 into the integer 0 and
    // loses the sign. In the last row the key "a" is repeated, and the later value, 1, is the one
    // kept.
    ASSERT_TRUE(base::json::Decode(in, &v)) << in;
    EXPECT_EQ(str([&](Writer& j) { j.Any(v); }), want) << in;
  }

  Writer bad;
  bad.Raw("{not json");
  EXPECT_TRUE(bad.Err().has_value());
}

TEST(JSONWriter, ClearedWriterStartsAfreshInItsOwnBuffer) {
  // Cleared after a whole value, after a key, inside an open object and
  // inside an open list: what comes next is a first value again, with no
  // comma or key left over.
  base::json::Writer j;
  // The callbacks share j by reference and each leaves it in a different state, among them a key
  // still waiting for its value.
  const std::vector<std::function<void()>> halves{
      [&] { j.Object([&] { j.Key("a").Int(1); }); },
      [&] { j.Key("open"); },
      [&] { j.Bool(false).Null(); },
      [&] { j.Array([&] { j.Int(1).Int(2); }); },
  };
  for (std::size_t i = 0; i < halves.size(); ++i) {
    SCOPED_TRACE(i);
    halves[i]();
    j.Clear();
    EXPECT_EQ(j.Text(), "");
    // An empty Text doesn't prove the writer is reset, because a pending key or an open container
    // is held outside the text. Writing a whole object brings a leftover out as a stray or missing
    // comma.
    j.Object([&] { j.Key("b").Bool(true).Key("c").Int(2); });
    EXPECT_EQ(j.Text(), R"({"b":true,"c":2})");
    j.Clear();
  }
  // Clear keeps the buffer; Take hands it out.
  j.Object([&] { j.Key("k").String(std::string(100, 'x')); });
  // Only the address is kept, and it is compared but never read through. The 100-character string
  // is longer than the space common std::string implementations keep inside the object, so the
  // address is that of a heap buffer.
  const char* const before = j.Text().data();
  j.Clear();
  j.Int(7);
  EXPECT_EQ(j.Text().data(), before);
  EXPECT_EQ(j.Take(), "7");
}

TEST(JSONWriter, TimesKeepTheirFraction) {
  struct Case {
    base::Time t;
    std::string want;
  };
  // The second argument of Unix is nanoseconds. Trailing zeros are dropped, so 500000000 prints as
  // .5, but leading ones stay: 1000 prints as .000001.
  for (const auto& c : std::vector<Case>{
           {base::Time{}, R"("0001-01-01T00:00:00Z")"},
           {base::Time::Unix(1700000000, 0), R"("2023-11-14T22:13:20Z")"},
           {base::Time::Unix(1700000000, 500000000), R"("2023-11-14T22:13:20.5Z")"},
           {base::Time::Unix(1700000000, 123456789), R"("2023-11-14T22:13:20.123456789Z")"},
           {base::Time::Unix(1700000000, 1000), R"("2023-11-14T22:13:20.000001Z")"},
       }) {
    EXPECT_EQ(str([&](Writer& j) { j.Time(c.t); }), c.want);
  }
}

// --- decoding ---

struct Rec {
  std::string S;
  bool B = false;
  std::int64_t I = 0;
  std::uint64_t U = 0;
  double F = 0;
  // Narrower than the 64-bit readers, so it goes through the integral Read template, which checks
  // the range of int.
  int Small = 0;
  base::Time T;
  base::json::RawValue R;
  std::optional<std::string> Opt;
  // Optional, so that null or a missing key (absent) can be told from [] (present and empty).
  std::optional<std::vector<std::string>> List;
  std::map<std::string, std::int64_t> M;
  std::vector<Inner> Inners;
};

base::Result<void> readJSON(const base::json::Obj& o, Inner* r) {
  TRY(base::json::Get(o, "id", &r->ID));
  return base::json::Get(o, "n", &r->N);
}

// Members are read in this order and the first error ends the read, so after a failure the earlier
// members are already set and the later ones keep their defaults.
base::Result<void> readJSON(const base::json::Obj& o, Rec* r) {
  TRY(base::json::GetString(o, "s", &r->S));
  TRY(base::json::GetBool(o, "b", &r->B));
  TRY(base::json::GetInt64(o, "i", &r->I));
  TRY(base::json::GetUint64(o, "u", &r->U));
  TRY(base::json::GetFloat(o, "f", &r->F));
  TRY(base::json::Get(o, "small", &r->Small));
  TRY(base::json::GetTime(o, "t", &r->T));
  TRY(base::json::GetRaw(o, "r", &r->R));
  TRY(base::json::Get(o, "opt", &r->Opt));
  TRY(base::json::Get(o, "list", &r->List));
  TRY(base::json::Get(o, "m", &r->M));
  return base::json::Get(o, "inners", &r->Inners);
}

TEST(JSONDecode, ValuesUnknownKeysAndNulls) {
  Rec r;
  auto res = base::json::Decode(
      R"({"s":"h\u00e9\ud83d\ude00","b":true,"i":-9223372036854775808,"u":18446744073709551615,"f":1e3,
          "small":-5,"t":"2023-11-14T22:13:20.120Z","unknown":{"x":[1,2]},"opt":"o","list":[],
          "m":{"b":2,"a":1},"inners":[{"id":"x","n":3},{"id":"y"}]})",
      &r);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(r.S, "hé😀");
  EXPECT_TRUE(r.B);
  EXPECT_EQ(r.I, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.U, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.F, 1000.0);
  EXPECT_EQ(r.Small, -5);
  EXPECT_EQ(r.T, base::Time::Unix(1700000000, 120000000));
  EXPECT_EQ(r.Opt, std::optional<std::string>("o"));
  ASSERT_TRUE(r.List.has_value());
  EXPECT_TRUE(r.List->empty());
  EXPECT_EQ(r.M, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(r.Inners.size(), 2u);
  EXPECT_EQ(r.Inners[1].ID, "y");
  // The second element has no "n", so it keeps the 0 that the new Inner started with.
  EXPECT_EQ(r.Inners[1].N, 0);
  EXPECT_TRUE(r.R.empty());  // missing key: zero value

  Rec z;
  ASSERT_TRUE(base::json::Decode(R"({"s":null,"i":null,"t":null,"opt":null,"list":null,"inners":null})", &z));
  EXPECT_EQ(z.S, "");
  EXPECT_EQ(z.I, 0);
  EXPECT_TRUE(z.T.IsZero());
  EXPECT_FALSE(z.Opt.has_value());
  EXPECT_FALSE(z.List.has_value());
  ASSERT_TRUE(base::json::Decode("null", &z));
}

TEST(JSONDecode, RawKeepsOriginalBytes) {
  struct Case {
    std::string doc, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"r": { "b" : 1e3 , "a":[1, -0 ,"x\"}"] } })", R"({ "b" : 1e3 , "a":[1, -0 ,"x\"}"] })"},
           {R"({"r":18446744073709551616})", "18446744073709551616"},
           {R"({"r":null})", "null"},
           {R"({"r":"first","r":  [ ]})", "[ ]"},
           {R"({"\u0072":1.50})", "1.50"},
       }) {
    Rec r;
    auto res = base::json::Decode(c.doc, &r);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(r.R.Bytes, c.want) << c.doc;
  }
  // Raw values nested in lists of records.
  std::vector<std::vector<base::json::RawValue>> nested;
  ASSERT_TRUE(base::json::Decode(R"([[ 1.0 ,{"a" :2}], [], ["\u003c"]])", &nested));
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_EQ(nested[0][0].Bytes, "1.0");
  EXPECT_EQ(nested[0][1].Bytes, R"({"a" :2})");
  EXPECT_EQ(nested[2][0].Bytes, R"("\u003c")");

  // And written back unchanged.
  Writer j;
  // The list is built afresh, so the white space between its elements is gone, while the space
  // inside {"a" :2} belongs to the raw value and stays.
  j.Value(nested[0]);
  EXPECT_EQ(j.Take(), R"([1.0,{"a" :2}])");
}

TEST(JSONDecode, KindAndRangeErrorsNameTheKey) {
  struct Case {
    std::string doc, want_error;
  };
  // The wording depends on how the number was parsed. 9223372036854775808 is 2^63, which still
  // fits an unsigned 64-bit integer, so for "i" it is out of range; 2^64 fits no integer type and
  // is parsed as a float, so for "u" it is the wrong kind. The nested brackets in the last row are
  // balanced, so depth is the only thing wrong with them.
  for (const auto& c : std::vector<Case>{
           {R"({"u":-1})", R"(json: key "u": number -1 out of range)"},
           {R"({"i":3.9})", R"(json: key "i": want integer, got number 3.9)"},
           {R"({"i":1e3})", R"(json: key "i": want integer, got number 1e3)"},
           {R"({"i":9223372036854775808})", R"(json: key "i": number 9223372036854775808 out of range)"},
           {R"({"u":18446744073709551616})", R"(json: key "u": want unsigned integer, got number 18446744073709551616)"},
           {R"({"small":2147483648})", R"(json: key "small": number 2147483648 out of range)"},
           {R"({"s":5})", R"(json: key "s": want string, got number 5)"},
           {R"({"b":"true"})", R"(json: key "b": want boolean, got string)"},
           {R"({"f":"1"})", R"(json: key "f": want number, got string)"},
           {R"({"f":1e400})", R"(json: invalid input)"},  // beyond float64: refused by the parser
           {R"({"list":{}})", R"(json: key "list": want list, got object)"},
           {R"({"inners":[{"id":"a"},{"id":1}]})", R"(json: key "inners[1].id": want string, got number 1)"},
           {R"({"m":{"a":"x"}})", R"(json: key "m.a": want integer, got string)"},
           {R"({"t":"yesterday"})", R"(json: key "t": )"},
           {R"([1])", R"(json: want object, got list)"},
           {R"({"s":)", R"(json: )"},
           {R"({"s":"x"} trailing)", R"(json: invalid input)"},
           {"", "json: "},
           {std::string(10001, '[') + std::string(10001, ']'), "json: exceeded max depth"},
       }) {
    Rec r;
    auto res = base::json::Decode(c.doc, &r);
    ASSERT_FALSE(res.has_value()) << c.doc;
    // Only the start of the message is compared, so a row can leave the rest open, as the one for
    // "t" does after the key. If the message is shorter than the expected text, substr returns all
    // of it and the comparison fails.
    EXPECT_EQ(res.error().Text().substr(0, c.want_error.size()), c.want_error) << c.doc << " → " << res.error().Text();
  }
}

}  // namespace
