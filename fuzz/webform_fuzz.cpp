// The console's form, query and cookie decoding. The first input byte
// picks the entry:
//   0: DecodeForm over "method-byte content-type NUL query NUL body": the
//      query reads as base::ParseQuery reads it, a URL-encoded body too,
//      every value of a key comes body first then query, an uploaded file's
//      name holds no directory, and a failure is a "bad form";
//   1: a multipart body written from the input (fields, files, a boundary)
//      reads back as exactly those fields and files;
//   2: CookieValue over a Cookie header made of the input's pairs finds
//      what a plain reading of the pairs finds, and a cookie written by
//      FormatSetCookie reads back as the value it kept.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"
#include "internal/webui/webhttp/webhttp.h"

namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

void checkMerged(const webhttp::Form& f, std::string_view in) {
  for (const auto& [k, vs] : f.All.Map()) {
    std::vector<std::string> want = f.Body.All(k);
    const auto& q = f.Query.All(k);
    want.insert(want.end(), q.begin(), q.end());
    FUZZ_CHECK(vs == want, in, k);
  }
  for (const auto& [k, vs] : f.Body.Map()) FUZZ_CHECK(f.All.Has(k), in, k);
  for (const auto& [k, vs] : f.Query.Map()) FUZZ_CHECK(f.All.Has(k), in, k);
}

void rawForm(fuzz::Input& in, std::string_view whole) {
  const std::string_view method = kMethods[in.byte() % std::size(kMethods)];
  const std::string_view ct = in.text();
  const std::string_view query = in.text();
  const std::string_view body = in.rest();
  auto got = webhttp::DecodeForm(method, ct, query, body);
  if (!got) {
    FUZZ_CHECK(base::Is(got.error(), webhttp::ErrBadForm), whole, got.error().Text());
    return;
  }
  auto q = base::ParseQuery(query);
  FUZZ_CHECK(q && *q == got->Values.Query, whole);
  checkMerged(got->Values, whole);
  const bool carries = webhttp::FormCarriesBody(method, ct);
  if (!carries) {
    FUZZ_CHECK(got->Values.Body.empty() && got->Files.empty(), whole);
    return;
  }
  // A URL-encoded body (the only kind a DELETE does not carry) reads as a
  // query.
  if (!webhttp::FormCarriesBody("DELETE", ct)) {
    auto b = base::ParseQuery(body);
    FUZZ_CHECK(b && *b == got->Values.Body && got->Files.empty(), whole);
  }
  for (const auto& f : got->Files) {
    FUZZ_CHECK(f.Filename.find_first_of("/\\") == std::string::npos, whole, f.Filename);
    FUZZ_CHECK(!f.Field.empty(), whole);
    FUZZ_CHECK(body.find(f.Data) != std::string_view::npos, whole);
  }
}

// Go's multipart writer quotes a parameter this way.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string noLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

void multipartRoundTrip(fuzz::Input& in, std::string_view whole) {
  // A boundary of the characters RFC 2046 allows, 1 to 70 of them.
  static constexpr std::string_view kBChars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
  std::string boundary;
  for (char c : in.text()) boundary.push_back(kBChars[static_cast<unsigned char>(c) % kBChars.size()]);
  if (boundary.size() > 70) boundary.resize(70);
  while (!boundary.empty() && boundary.back() == ' ') boundary.pop_back();
  if (boundary.empty()) boundary = "x";
  const std::string delim = "\r\n--" + boundary;

  base::Values want;
  std::vector<webhttp::FilePart> files;
  std::string body;
  if (in.byte() & 1) body = "preamble\r\n";
  for (int n = 0; n < 8 && !in.empty(); ++n) {
    const std::uint8_t kind = in.byte();
    std::string name = noLineBreaks(in.text());
    std::string data(in.text());
    if (data.find(delim) != std::string::npos || (data + "\r\n").find(delim) != std::string::npos) continue;
    if (name.empty()) name = "f";
    body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted(name);
    if (kind & 1) {
      std::string filename = noLineBreaks(in.text());
      filename.erase(std::remove_if(filename.begin(), filename.end(), [](char c) { return c == '/' || c == '\\'; }),
                     filename.end());
      if (filename.empty()) filename = "a.txt";
      std::string type = (kind & 2) ? "application/octet-stream" : "";
      body += "; filename=" + quoted(filename);
      if (!type.empty()) body += "\r\nContent-Type: " + type;
      files.push_back({name, filename, type, data});
    } else {
      want.Add(name, data);
    }
    body += "\r\n\r\n" + data;
  }
  if (body.empty()) return;
  body += "\r\n--" + boundary + "--\r\n";
  const std::string ct = "multipart/form-data; boundary=" + quoted(boundary);
  auto got = webhttp::DecodeForm("POST", ct, "", body);
  FUZZ_CHECK(got, whole, ct, body, got.error().Text());
  FUZZ_CHECK(got->Values.Body == want, whole, ct, body);
  FUZZ_CHECK(got->Files.size() == files.size(), whole, ct, body);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& g = got->Files[i];
    const auto& w = files[i];
    FUZZ_CHECK(g.Field == w.Field && g.Filename == w.Filename && g.ContentType == w.ContentType && g.Data == w.Data,
               whole, ct, body, g.Field, g.Filename);
  }
  checkMerged(got->Values, whole);
}

// What a cookie value may hold (RFC 6265's cookie-octet, and the space and
// comma that Go accepts inside quotes).
bool cookieByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool tokenByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A plain reading of a Cookie header: every "name=value" pair, split at
// each ";", in order.
std::optional<std::string> readCookie(std::string_view header, std::string_view name) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t from = 0;
  while (from <= header.size()) {
    const auto semi = std::min(header.find(';', from), header.size());
    const std::string_view part = trimmed(header.substr(from, semi - from));
    if (const auto eq = part.find('='); eq != std::string_view::npos) pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    from = semi + 1;
  }
  for (auto [k, v] : pairs) {
    if (k != name || k.empty() || !std::all_of(k.begin(), k.end(), [](char c) { return tokenByte(static_cast<unsigned char>(c)); }))
      continue;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (std::all_of(v.begin(), v.end(), [](char c) { return cookieByte(static_cast<unsigned char>(c)); })) return std::string(v);
  }
  return std::nullopt;
}

void cookies(fuzz::Input& in, std::string_view whole) {
  const std::string name(in.text());
  const std::string_view header = in.text();
  const auto got = webhttp::CookieValue(header, name);
  const auto want = readCookie(header, name);
  FUZZ_CHECK(got == want, whole, header, name, got.value_or("(none)"), want.value_or("(none)"));

  // Written, then read back.
  webhttp::SetCookie c{.Name = name, .Value = std::string(in.text()), .Path = std::string(in.text())};
  c.MaxAge = static_cast<int>(in.byte()) - 128;
  c.HttpOnly = in.byte() & 1;
  const std::string line = webhttp::FormatSetCookie(c);
  const bool validName =
      !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return tokenByte(static_cast<unsigned char>(ch)); });
  FUZZ_CHECK(line.empty() == !validName, whole, line);
  if (line.empty()) return;
  FUZZ_CHECK(std::none_of(line.begin(), line.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; }), whole,
             line);
  std::string kept;
  for (char ch : c.Value) {
    if (cookieByte(static_cast<unsigned char>(ch))) kept.push_back(ch);
  }
  const std::string pair = line.substr(0, line.find(';'));
  FUZZ_CHECK(webhttp::CookieValue(pair, name) == kept, whole, line, kept);
  // Another cookie before it does not hide it.
  FUZZ_CHECK(webhttp::CookieValue("other=1; " + pair, name) == (name == "other" ? std::optional<std::string>("1") : kept),
             whole, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = fuzz::text(data, size);
  fuzz::Input in(whole);
  switch (in.byte() % 3) {
    case 0: rawForm(in, whole); break;
    case 1: multipartRoundTrip(in, whole); break;
    case 2: cookies(in, whole); break;
  }
  return 0;
}
