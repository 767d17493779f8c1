/*
 * Checks the cookie, form, multipart and compression helpers against small tables of inputs, each
 * run in a loop with the case named in most failure messages. Raw headers and bodies go through
 * request() into an httpd::Request, which is handed to the helper under test. ParseMultipartBody,
 * DecodeForm and CookieValue take plain strings and need no request. Answers are written to an
 * httpd::Response, whose headers and body are then compared, with gunzip undoing the compression.
 * RequestForm keeps its parse with the request, so a request must outlive the pointers taken from
 * it, and the order of calls on one request matters.
 */
#include "internal/webui/webhttp/webhttp.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace webhttp {
namespace {

// Headers go in with Add, so a repeated name stays as separate lines, which the cookie cases rely
// on. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
httpd::Request request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                       std::string body = {}) {
  httpd::Headers h;
  for (const auto& [k, v] : headers) h.Add(k, v);
  auto r = httpd::Request::Make(std::move(method), std::move(target), std::move(h), std::move(body));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // 15 asks for the largest window and the added 16 makes zlib accept a gzip header and trailer
  // only, so a bare zlib stream would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // One inflate call with Z_FINISH must produce everything, so a text of more than 1 MiB would not
  // reach Z_STREAM_END. The pages in these tests are at most 4000 bytes.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The name has to match whole, so velta_sessionx and xvelta_session both miss. A cookie present
// with no value gives "", which is distinct from none.
TEST(Cookies, FirstOfANameAcrossHeaders) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"a=1; velta_session=abc; velta_session=def"}, "abc"},
           {{"a=1", "velta_session=second-line"}, "second-line"},
           {{"velta_session=\"quoted\""}, "quoted"},
           {{"velta_session=bad\\value; velta_session=good"}, "good"},  // an invalid value is passed over
           {{"velta_sessionx=1; xvelta_session=2"}, std::nullopt},
           {{"velta_session="}, ""},
           {{}, std::nullopt},
       }) {
    // Each string becomes its own Cookie header, so the two-line case shows that the search goes
    // on past a first header without the name.
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& l : c.lines) h.emplace_back("Cookie", l);
    EXPECT_EQ(Cookie(request("GET", "/", h), "velta_session"), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

// The table fixes the order of the attributes as well as their text. An unset SameSite, a zero
// MaxAge and an empty Path leave no trace in the output, and a MaxAge of -1 comes out as
// "Max-Age=0".
TEST(Cookies, SetCookieAsGoWritesIt) {
  using SS = SetCookie::SameSiteMode;
  struct Case {
    SetCookie c;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{.Name = "velta_session", .Value = "tok", .Path = "/", .Expires = base::Time::Unix(1767225600),
             .HttpOnly = true, .SameSite = SS::Strict},
            "velta_session=tok; Path=/; Expires=Thu, 01 Jan 2026 00:00:00 GMT; HttpOnly; SameSite=Strict"},
           {{.Name = "__Host-velta_csrf", .Value = "ab", .Path = "/", .MaxAge = -1, .Secure = true, .SameSite = SS::Lax},
            "__Host-velta_csrf=ab; Path=/; Max-Age=0; Secure; SameSite=Lax"},
           {{.Name = "n", .Value = "a b,c", .MaxAge = 60, .SameSite = SS::None}, "n=\"a b,c\"; Max-Age=60; SameSite=None"},
           {{.Name = "n", .Value = "x\";\\\r\ny", .Path = "/a;b"}, "n=xy; Path=/ab"},  // bytes a cookie cannot hold are dropped
           {{.Name = "n", .Value = "v", .Expires = base::Time()}, "n=v"},                // the zero time writes no Expires
           {{.Name = "bad name", .Value = "v"}, ""},
       }) {
    EXPECT_EQ(FormatSetCookie(c.c), c.want);
  }
  // "b;" is no valid cookie name, so the second call adds no header at all, not even an empty one.
  // The cookies before and after it stay, in the order added.
  httpd::Response w;
  AddSetCookie(w, {.Name = "a", .Value = "1"});
  AddSetCookie(w, {.Name = "b;", .Value = "2"});
  AddSetCookie(w, {.Name = "c", .Value = "3"});
  EXPECT_EQ(w.Header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "c=3"}));
}

// The cap the console's writes read forms under.
constexpr std::size_t kWriteLimit = 262144;

TEST(Forms, BodyThenQuery) {
  const std::vector<std::pair<std::string, std::string>> urlenc = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  auto post = request("POST", "/ui/x?x=2&q=only", urlenc, "x=1&x=3&b=%E4%B8%AD+c");
  // The result points at the form kept with the request, so post has to stay alive for as long as
  // f is used.
  auto m = RequestForm(post, kWriteLimit);
  ASSERT_TRUE(m) << m.error().Text();
  const Form* f = &(*m)->Values;
  EXPECT_EQ(f->Value("x"), "1");
  // The body's 1 and 3 come first in the order sent, then the query's 2. That is why Value("x")
  // gives "1" while QueryValue("x") gives "2".
  EXPECT_EQ(f->All.All("x"), (std::vector<std::string>{"1", "3", "2"}));
  EXPECT_EQ(f->PostValue("x"), "1");
  EXPECT_EQ(f->QueryValue("x"), "2");
  EXPECT_EQ(f->Value("q"), "only");
  EXPECT_EQ(f->PostValue("q"), "");
  // The three escaped bytes decode to one UTF-8 character and the plus sign to a space.
  EXPECT_EQ(f->Value("b"), "中 c");

  // A GET's body, and a body of another type, are not form values.
  auto get = request("GET", "/?x=2", urlenc, "x=1");
  auto g = RequestForm(get, kWriteLimit);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->Values.Value("x"), "2");
  auto json = request("POST", "/?x=2", {{"Content-Type", "application/json"}}, "x=1");
  auto j = RequestForm(json, kWriteLimit);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)->Values.Value("x"), "2");

  struct Bad {
    std::string target, body;
  };
  // Two kinds of bad input, a percent sign without hex digits and a semicolon used as separator,
  // are each tried in the body and in the query. The last case has an empty body, so the query
  // alone is enough to fail the form.
  for (const auto& c : std::vector<Bad>{{"/", "a=%zz"}, {"/?a=%zz", "x=1"}, {"/", "a=1;b=2"}, {"/?a=1;b=2", ""}}) {
    auto r = request("POST", c.target, urlenc, c.body);
    auto bad = RequestForm(r, kWriteLimit);
    ASSERT_FALSE(bad) << c.target << " " << c.body;
    EXPECT_TRUE(base::Is(bad.error(), ErrBadForm)) << bad.error().Text();
  }
  // 101 bytes against a cap of 100. The text itself would parse as a lone key, so the size is the
  // sole cause, and it is reported as ErrBodyTooLarge, not as ErrBadForm.
  auto long_body = request("POST", "/", urlenc, std::string(101, 'x'));
  auto big = RequestForm(long_body, 100);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), httpd::ErrBodyTooLarge));
}

// Builds a body of two text fields and one file, after a preamble the parser has to skip. The CRLF
// ahead of each delimiter belongs to the delimiter and not to the part's data. On the wire the
// filename has doubled backslashes and escaped quotes; unescaped it is C:\lists\a "b".txt, from
// which the directory part is then dropped.
std::string multipart_body(const std::string& boundary, const std::string& file_data) {
  return "preamble\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"id\"\r\n\r\n"
         "dev-1\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"ips_text\"\r\n\r\n"
         "10.0.0.1\r\n10.0.0.2\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\lists\\\\a \\\"b\\\".txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n" +
         file_data + "\r\n--" + boundary + "--\r\n";
}

TEST(Multipart, FieldsFilesAndTheQuery) {
  const std::string boundary = "----WebKitFormBoundaryx7";
  const std::string ct = "multipart/form-data; boundary=" + boundary;
  // The id is sent in the query as well as in the body, to show that the body's value comes first.
  // The file data has a line that starts with two dashes but is not the delimiter, and ends in a
  // CRLF of its own, which must survive.
  auto r = request("POST", "/import?offlineEdit=1&id=q", {{"Content-Type", ct}},
                   multipart_body(boundary, "1.2.3.4\r\n--not-the-boundary\r\n"));
  auto got = RequestForm(r, kWriteLimit);
  ASSERT_TRUE(got) << got.error().Text();
  const Multipart* m = *got;
  EXPECT_EQ(m->Values.Value("id"), "dev-1");
  EXPECT_EQ(m->Values.All.All("id"), (std::vector<std::string>{"dev-1", "q"}));
  EXPECT_EQ(m->Values.Value("ips_text"), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(m->Values.Value("offlineEdit"), "1");
  const FilePart* f = m->File("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Filename, "a \"b\".txt");
  EXPECT_EQ(f->ContentType, "text/plain");
  EXPECT_EQ(f->Data, "1.2.3.4\r\n--not-the-boundary\r\n");
  // ips_text was sent without a filename, so it is a text value and File does not find it.
  EXPECT_EQ(m->File("ips_text"), nullptr);

  struct Bad {
    std::string what, content_type, body;
  };
  // Each case breaks one thing. "no boundary" pairs a well-formed body with a header lacking the
  // parameter, and "garbage after a delimiter" puts xx where the line should end.
  for (const auto& c : std::vector<Bad>{
           {"not multipart", "application/x-www-form-urlencoded", "a=1"},
           {"no boundary", "multipart/form-data", multipart_body(boundary, "x")},
           {"no delimiter", ct, "just text"},
           {"unterminated part", ct, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
           {"unterminated headers", ct, "--" + boundary + "\r\nContent-Disposition: form-data"},
           {"garbage after a delimiter", ct, "--" + boundary + "xx\r\n\r\n\r\n--" + boundary + "--"},
       }) {
    auto bad = ParseMultipartBody(c.content_type, c.body);
    ASSERT_FALSE(bad) << c.what;
    EXPECT_TRUE(base::Is(bad.error(), ErrBadForm)) << c.what << ": " << bad.error().Text();
  }
}

// Tries a body of exactly the cap and one a single byte longer, showing that the limit is
// inclusive and covers the whole body, delimiters and part headers included.
TEST(Multipart, TheCapIsCheckedBeforeAnyPart) {
  const std::string boundary = "b";
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";
  // The filler takes what the framing leaves: 70 bytes of head and 9 of tail leave 262,065 bytes
  // of file data.
  std::string body = head + std::string(262144 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 262144u);
  auto fits = request("POST", "/", {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
  auto ok = RequestForm(fits, 262144);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->File("file")->Data.size(), 262144 - head.size() - tail.size());

  // The extra byte goes in where the file data starts, so the framing stays valid and the length
  // is the one thing that can be refused.
  body.insert(head.size(), "x");  // 262,145 bytes
  auto too_long = request("POST", "/", {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
  auto over = RequestForm(too_long, 262144);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), httpd::ErrBodyTooLarge)) << over.error().Text();
}

// A q of 0 refuses gzip however it is written, as in 0.000. In "gzip;q=0, *" the refusal by name
// wins over the wildcard.
TEST(Compression, AcceptEncoding) {
  struct Case {
    std::string header;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"gzip", true},
                                         {"gzip, deflate, br", true},
                                         {"GZIP", true},
                                         {"br, gzip;q=0.5", true},
                                         {"gzip;q=0", false},
                                         {"gzip; q=0.000", false},
                                         {"*", true},
                                         {"*;q=0", false},
                                         {"gzip;q=0, *", false},
                                         {"identity", false},
                                         {"", false}}) {
    std::vector<std::pair<std::string, std::string>> h;
    // The empty string stands for a request with no Accept-Encoding header, not for one with an
    // empty value.
    if (!c.header.empty()) h.emplace_back("Accept-Encoding", c.header);
    EXPECT_EQ(AcceptsGzip(request("GET", "/", h)), c.want) << c.header;
  }
}

// Vary follows from whether the answer could be compressed, not from whether it was: the client
// without gzip still gets it, so a cache keeps the two forms apart. It is absent when the caller
// passes compress = false, when the body is 1023 bytes, one under kCompressMin, and for a font.
TEST(Compression, TextAnswersOfAKibibyteAndMore) {
  const std::string page(4000, 'a');
  struct Case {
    std::string what;
    std::string body, content_type, accept;
    bool compress;
    bool gz, vary;
  };
  for (const auto& c : std::vector<Case>{
           {"a page", page, "text/html; charset=utf-8", "gzip", true, true, true},
           {"JSON", page, "application/json", "gzip", true, true, true},
           {"a client without gzip", page, "text/html", "", true, false, true},
           {"a page holding a secret", page, "text/html", "gzip", false, false, false},
           {"under a kibibyte", std::string(1023, 'a'), "text/html", "gzip", true, false, false},
           {"not text", page, "font/woff2", "gzip", true, false, false},
       }) {
    httpd::Response w;
    // The type has to be set before WriteBody, since the same page is compressed as HTML or JSON
    // but not as font/woff2.
    w.Header().Set("Content-Type", c.content_type);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.accept.empty()) h.emplace_back("Accept-Encoding", c.accept);
    WriteBody(request("GET", "/", h), w, c.body, c.compress);
    EXPECT_EQ(w.Header().Get("Content-Encoding"), c.gz ? "gzip" : "") << c.what;
    EXPECT_EQ(w.Header().Get("Vary"), c.vary ? "Accept-Encoding" : "") << c.what;
    EXPECT_EQ(c.gz ? gunzip(w.Body()) : w.Body(), c.body) << c.what;
  }
  // "plain" is far below kCompressMin and "GZ" is no real gzip stream, so this shows the prepared
  // bytes being sent as given, with no size threshold applied.
  httpd::Response pre;
  WritePrecompressed(request("GET", "/", {{"Accept-Encoding", "gzip"}}), pre, "plain", "GZ");
  EXPECT_EQ(pre.Body(), "GZ");
  EXPECT_EQ(pre.Header().Get("Vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace webhttp

namespace webhttp {
namespace {

TEST(Forms, ParsedOncePerRequest) {
  auto r = request("POST", "/x?csrf_token=q", {{"Content-Type", "application/x-www-form-urlencoded"}}, "csrf_token=b&a=1");
  auto first = RequestForm(r, 1024);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Values.Value("csrf_token"), "b");
  auto second = RequestForm(r, 1024);  // the body was read once; the parse is kept
  ASSERT_TRUE(second);
  // Compares the two pointers, not the contents: the second call must hand back the very same
  // parse.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->Values.Value("a"), "1");

  // A failed parse is kept as well, so the second call has to give the same class of error and not
  // an empty form.
  auto bad = request("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%zz");
  EXPECT_FALSE(RequestForm(bad, 1024));
  auto again = RequestForm(bad, 1024);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrBadForm));

  auto mp = request("POST", "/", {{"Content-Type", "multipart/form-data; boundary=b"}},
                    "--b\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\nm\r\n--b--\r\n");
  auto m = RequestForm(mp, 1024);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Values.Value("csrf_token"), "m");

  // A reader with a smaller cap than the first one's does not get a
  // longer body's form.
  auto big = request("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=" + std::string(98, 'x'));
  ASSERT_TRUE(RequestForm(big, 1024));
  ASSERT_TRUE(RequestForm(big, 100));
  auto smaller = RequestForm(big, 99);
  ASSERT_FALSE(smaller);
  EXPECT_TRUE(base::Is(smaller.error(), httpd::ErrBodyTooLarge));
}

// The method and the Content-Type together decide whether the body counts. The DELETE case ignores
// a valid URL-encoded body and the GET case passes over multipart junk without an error. The query
// is parsed in either case, so a malformed one fails even a JSON POST.
TEST(Forms, DecodeFormReadsTheBodyOfAFormOnly) {
  struct Case {
    std::string method, contentType, query, body;
    std::string want;  // "a" of the form (body, then query), or "!" when it fails
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "application/x-www-form-urlencoded", "a=q", "a=b", "b"},
           {"PUT", "application/x-www-form-urlencoded; charset=UTF-8", "", "a=b", "b"},
           {"DELETE", "application/x-www-form-urlencoded", "a=q", "a=b", "q"},
           {"POST", "application/json", "a=q", "{\"a\":1}", "q"},
           {"POST", "", "", "a=b", ""},
           {"GET", "multipart/form-data; boundary=b", "a=q", "junk", "q"},
           {"POST", "multipart/form-data; boundary=b", "a=q",
            "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nm\r\n--b--\r\n", "m"},
           {"POST", "multipart/form-data; boundary=b", "", "junk", "!"},
           {"POST", "application/x-www-form-urlencoded", "", "a=%zz", "!"},
           {"POST", "application/json", "a=%zz", "", "!"},
       }) {
    auto f = DecodeForm(c.method, c.contentType, c.query, c.body);
    const std::string where = c.method + " " + c.contentType + " " + c.body;
    if (c.want == "!") {
      ASSERT_FALSE(f) << where;
      EXPECT_TRUE(base::Is(f.error(), ErrBadForm)) << where;
      continue;
    }
    ASSERT_TRUE(f) << where << ": " << f.error().Text();
    EXPECT_EQ(f->Values.Value("a"), c.want) << where;
  }
  // The media type is matched without regard to case, and parameters after it do not matter.
  EXPECT_TRUE(IsFormContentType("Application/X-WWW-Form-Urlencoded"));
  EXPECT_TRUE(IsFormContentType("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsFormContentType("application/json"));
  EXPECT_FALSE(IsFormContentType(""));
}

TEST(Cookies, OneHeaderValue) {
  EXPECT_EQ(CookieValue("a=1; velta_session=\"t\"; b=2", "velta_session"), std::optional<std::string>("t"));
  EXPECT_EQ(CookieValue("velta_session=bad\\; velta_session=good", "velta_session"),
            std::optional<std::string>("good"));
  EXPECT_EQ(CookieValue("other=1", "velta_session"), std::nullopt);
  EXPECT_EQ(CookieValue("", "velta_session"), std::nullopt);
}

}  // namespace
}  // namespace webhttp
