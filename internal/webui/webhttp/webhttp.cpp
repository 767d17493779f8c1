// Console request and response helpers: cookies, form values, multipart
// uploads and compressed answers.
#include "internal/webui/webhttp/webhttp.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <any>
#include <memory>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace webhttp {

// The sentinel that malformed forms wrap, so a caller can tell them from a body over the limit
// without comparing texts.
const base::Error ErrBadForm("bad form");

namespace {

// Strips spaces and tabs only; CR and LF stay. The result is a view into the argument and lives no
// longer than it does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cast matters: tolower is undefined for negative values, which plain char gives for bytes
// above 0x7f on many platforms.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The characters HTTP allows in a token: visible ASCII without the separators.
bool token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// Space and comma pass although strict cookie syntax forbids them; FormatSetCookie puts quotes
// around values that contain them. A quote, semicolon or backslash would break that quoting or end
// the value.
bool cookie_value_byte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string http_date(const base::Time& t) {
  // Fixed English names keep the process locale out of the header. The order matches tm_wday,
  // where 0 is Sunday, and tm_mon, where 0 is January.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A media type's value and parameters ("multipart/form-data; boundary=x").
struct MediaType {
  std::string type;  // lower-case
  // Kept in the order sent, duplicates included.
  std::vector<std::pair<std::string, std::string>> params;  // names lower-case
  // Returns the first match, and the name must be given in lower case. An absent parameter and an
  // empty one both give an empty string, so code that must tell them apart has to walk params
  // itself.
  std::string param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

// Parameters after the first ";" of a header value; quoted values with
// backslash escapes. nullopt when malformed.
std::optional<MediaType> parse_media_type(std::string_view v) {
  MediaType m;
  auto semi = v.find(';');
  m.type = lower(trim(v.substr(0, semi)));
  if (m.type.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // A pass takes one name=value and the semicolon after it. For "multipart/form-data; boundary=x"
  // the single pass stores boundary and x and leaves rest empty. One trailing semicolon is
  // accepted, but a second one is read as a parameter without "=" and fails.
  while (!(rest = trim(rest)).empty()) {
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(rest.substr(0, eq)));
    if (!valid_token(name)) return std::nullopt;
    rest = trim(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote doesn't end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      // The end was reached without a closing quote.
      if (i >= rest.size()) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      auto end = rest.find(';');
      value = std::string(trim(rest.substr(0, end)));
      if (!valid_token(value)) return std::nullopt;
      // Leaves the semicolon in place, so the check below sees the same shape after a plain value
      // as after a quoted one.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    rest = trim(rest);
    if (!rest.empty()) {
      // Only reachable after a quoted value: text that follows the closing quote directly makes
      // the header malformed.
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    m.params.emplace_back(std::move(name), std::move(value));
  }
  return m;
}

// "bad form: <why>", which Is ErrBadForm.
base::Error bad_form(std::string_view why) { return base::Error::WithCause(fmt::format("bad form: {}", why), ErrBadForm); }
// Carries over the text alone. The wrapped cause is ErrBadForm, so the parser's own error can't be
// matched by callers.
base::Error bad_form_from(const base::Error& cause) { return bad_form(cause.Text()); }

// Parameters are cut off first, so "text/html; charset=utf-8" counts as text/html. An empty type
// is not text, which means WriteBody sends a body without a Content-Type uncompressed.
bool text_type(std::string_view content_type) {
  std::string t = lower(trim(content_type.substr(0, content_type.find(';'))));
  return t.starts_with("text/") || t == "application/json" || t == "application/javascript" ||
         t == "image/svg+xml" || t == "application/xml";
}

void merge_query(Form& f) {
  // Assigning instead of adding makes a second call harmless. DecodeForm relies on this:
  // ParseMultipartBody has already merged once, and adding again would double the body's values.
  // Body values come before those of the query.
  f.All = f.Body;
  for (const auto& [k, vs] : f.Query.Map()) {
    for (const auto& v : vs) f.All.Add(k, v);
  }
}

// Calls fn with each trimmed item of the field's values split at sep,
// until fn returns true.
template <typename F>
void each_item(const httpd::Headers& h, std::string_view field, char sep, F&& fn) {
  // Several header lines are treated as one list. Empty items, as in "a,,b", reach fn too, and a
  // true answer ends the whole walk, not just the current line.
  for (const auto& line : h.Values(field)) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto at = rest.find(sep);
      std::string_view item = trim(rest.substr(0, at));
      rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
      if (fn(item)) return;
    }
  }
}

// Tells caches that the answer depends on the request's Accept-Encoding; otherwise a shared cache
// could hand gzip bytes to a client that can't read them. An existing mention, in whatever letter
// case, is not repeated.
void add_vary(httpd::Response& w) {
  for (const auto& v : w.Header().Values("Vary")) {
    if (lower(v).find("accept-encoding") != std::string::npos) return;
  }
  w.Header().Add("Vary", "Accept-Encoding");
}

}  // namespace

// ---- Cookies

namespace {

// Calls found with each value of the cookie name in one Cookie header's
// value, in order, until it answers false.
template <typename F>
void eachCookieValue(std::string_view header, std::string_view name, F&& found) {
  std::string_view rest = header;
  while (!rest.empty()) {
    auto at = rest.find(';');
    std::string_view part = trim(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    auto eq = part.find('=');
    // Names are compared with case, and a part without "=" is skipped. A name that is not a token
    // never matches, even when the caller asks for exactly that name.
    if (eq == std::string_view::npos || part.substr(0, eq) != name || !valid_token(part.substr(0, eq))) continue;
    std::string_view v = part.substr(eq + 1);
    // Removes one surrounding pair of quotes. The length check keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // A value with a forbidden byte is passed over and the scan goes on, so a later cookie of the
    // same name can still be found.
    if (!std::all_of(v.begin(), v.end(), [](char c) { return cookie_value_byte(static_cast<unsigned char>(c)); }))
      continue;
    if (!found(v)) return;
  }
}

}  // namespace

// Takes the first acceptable value; answering false ends the scan. A cookie with an empty value
// gives an empty string, which differs from nullopt for no cookie.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  std::optional<std::string> out;
  eachCookieValue(header, name, [&](std::string_view v) {
    out = std::string(v);
    return false;
  });
  return out;
}

std::optional<std::string> Cookie(const httpd::Request& r, std::string_view name) {
  for (const auto& line : r.Header().Values("Cookie")) {
    if (auto v = CookieValue(line, name)) return v;
  }
  return std::nullopt;
}

// Browsers send several cookies of one name when they were set for different paths or domains.
// This returns them all in the order received, where Cookie stops at the first.
std::vector<std::string> Cookies(const httpd::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& line : r.Header().Values("Cookie")) {
    eachCookieValue(line, name, [&](std::string_view v) {
      out.emplace_back(v);
      return true;
    });
  }
  return out;
}

// An invalid name gives an empty string, which AddSetCookie takes as "send nothing". Bad bytes in
// the value or path are dropped instead, so the cookie still goes out, changed: a value of a;b
// becomes ab.
std::string FormatSetCookie(const SetCookie& c) {
  if (!valid_token(c.Name)) return {};
  std::string value;
  for (char ch : c.Value) {
    if (cookie_value_byte(static_cast<unsigned char>(ch))) value.push_back(ch);
  }
  // CookieValue strips these quotes again, so a value such as "a b" comes back as it was set.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.Name + "=" + value;
  if (!c.Path.empty()) {
    std::string path;
    for (char ch : c.Path) {
      auto b = static_cast<unsigned char>(ch);
      // Dropping the semicolon keeps a path from starting a new attribute, and dropping control
      // bytes keeps it on one header line.
      if (b >= 0x20 && b < 0x7f && b != ';') path.push_back(ch);
    }
    out += "; Path=" + path;
  }
  if (c.Expires && c.Expires->Unix() >= -11644473600LL)  // year 1601 and later, as Go
    out += "; Expires=" + http_date(*c.Expires);
  // Zero means no Max-Age attribute at all, and a negative number is written as Max-Age=0, which
  // tells the browser to delete the cookie at once.
  if (c.MaxAge > 0) out += fmt::format("; Max-Age={}", c.MaxAge);
  else if (c.MaxAge < 0) out += "; Max-Age=0";
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.SameSite) {
    case SetCookie::SameSiteMode::Lax: out += "; SameSite=Lax"; break;
    case SetCookie::SameSiteMode::Strict: out += "; SameSite=Strict"; break;
    case SetCookie::SameSiteMode::None: out += "; SameSite=None"; break;
    case SetCookie::SameSiteMode::Unset: break;
  }
  return out;
}

void AddSetCookie(httpd::Response& w, const SetCookie& c) {
  std::string v = FormatSetCookie(c);
  // Adds and doesn't replace, because each cookie needs a Set-Cookie line of its own.
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

// ---- Forms

bool IsFormContentType(std::string_view content_type) {
  auto ct = parse_media_type(content_type);
  return ct && (ct->type == "multipart/form-data" || ct->type == "application/x-www-form-urlencoded");
}

// The two types differ by method: multipart is read for all but GET and HEAD, urlencoded only for
// POST, PUT and PATCH. A DELETE with an urlencoded body is therefore decoded from its query alone.
bool FormCarriesBody(std::string_view method, std::string_view content_type) {
  auto ct = parse_media_type(content_type);
  if (!ct) return false;
  if (ct->type == "multipart/form-data") return method != "GET" && method != "HEAD";
  return ct->type == "application/x-www-form-urlencoded" && (method == "POST" || method == "PUT" || method == "PATCH");
}

base::Result<Multipart> DecodeForm(std::string_view method, std::string_view content_type, std::string_view raw_query,
                                   std::string_view body) {
  Multipart out;
  if (FormCarriesBody(method, content_type)) {
    // Dereferenced without a check because FormCarriesBody has just parsed the same string
    // successfully.
    if (parse_media_type(content_type)->type == "multipart/form-data") {
      TRY_ASSIGN(m, ParseMultipartBody(content_type, body));
      out = std::move(m);
    } else {
      auto vals = base::ParseQuery(body);
      if (!vals) return base::Fail(bad_form_from(vals.error()));
      out.Values.Body = std::move(*vals);
    }
  }
  // The query is parsed whether or not there was a body, and a malformed one fails the whole form
  // even when the body was fine.
  auto q = base::ParseQuery(raw_query);
  if (!q) return base::Fail(bad_form_from(q.error()));
  out.Values.Query = std::move(*q);
  merge_query(out.Values);
  return out;
}

// ---- Multipart

const FilePart* Multipart::File(std::string_view field) const {
  // Returns the first file sent for the field. The pointer leads into Files, so it is valid only
  // while this object lives and Files is not changed.
  for (const auto& f : Files) {
    if (f.Field == field) return &f;
  }
  return nullptr;
}

// Walks the body with pos standing just behind a delimiter at the start of a round. A round reads
// the rest of the delimiter line, the part's headers and its data up to the next delimiter. An
// error discards the parts already read.
base::Result<Multipart> ParseMultipartBody(std::string_view content_type, std::string_view body) {
  auto mt = parse_media_type(content_type);
  if (!mt || mt->type != "multipart/form-data") return base::Fail(bad_form("request Content-Type isn't multipart/form-data"));
  const std::string boundary = mt->param("boundary");
  // RFC 2046 limits a boundary to 70 characters.
  if (boundary.empty() || boundary.size() > 70) return base::Fail(bad_form("no multipart boundary param in Content-Type"));
  const std::string dash = "--" + boundary;
  // The line break before the dashes belongs to the delimiter, so a part's data ends without it. A
  // body that opens with the boundary has no such break, which is why that case is tested on its
  // own.
  const std::string delim = "\r\n" + dash;

  // The first delimiter may follow a preamble.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    auto first = body.find(delim);
    if (first == std::string_view::npos) return base::Fail(bad_form("multipart: NextPart: EOF"));
    pos = first + delim.size();
  }
  Multipart out;
  for (;;) {
    std::string_view rest = body.substr(pos);
    // Whatever follows the closing delimiter is ignored.
    if (rest.starts_with("--")) break;  // the closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (rest.substr(i, 2) != "\r\n") return base::Fail(bad_form("multipart: malformed delimiter line"));
    pos += i + 2;
    auto head_end = body.find("\r\n\r\n", pos);
    std::string_view headers;
    std::size_t data_at;
    // Has to be tested before head_end is used: in a part without headers, the blank line found by
    // that search may lie further on, inside the data or a later part.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      data_at = pos + 2;
    } else {
      if (head_end == std::string_view::npos) return base::Fail(bad_form("multipart: part headers not terminated"));
      headers = body.substr(pos, head_end - pos);
      data_at = head_end + 4;
    }
    // Searching from data_at lets an empty part work: its delimiter starts right there and data
    // has length zero.
    auto end = body.find(delim, data_at);
    if (end == std::string_view::npos) return base::Fail(bad_form("multipart: part not terminated (unexpected EOF)"));
    std::string_view data = body.substr(data_at, end - data_at);

    std::string name, filename, part_type;
    bool has_filename = false;
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return base::Fail(bad_form("multipart: malformed part header"));
      std::string key = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (key == "content-disposition") {
        auto cd = parse_media_type(value);
        if (!cd) return base::Fail(bad_form("multipart: malformed Content-Disposition"));
        // Leaves name empty unless another header sets it, and a part without a name is dropped
        // below.
        if (cd->type != "form-data") continue;
        name = cd->param("name");
        // Walks the parameters instead of calling param, because filename="" must still count as a
        // file: browsers send that for a file input left empty.
        for (const auto& [k, v] : cd->params) {
          if (k == "filename") {
            has_filename = true;
            filename = v;
          }
        }
      } else if (key == "content-type") {
        part_type = std::string(value);
      }
    }
    if (!name.empty()) {
      if (has_filename) {
        // The name without any directory a browser or client put in it.
        auto slash = filename.find_last_of("/\\");
        // Cuts after the last slash of either kind, so "a/b.txt" becomes "b.txt".
        if (slash != std::string::npos) filename = filename.substr(slash + 1);
        // Copies the bytes, since data is only a view into the caller's body.
        out.Files.push_back(FilePart{name, filename, part_type, std::string(data)});
      } else {
        out.Values.Body.Add(name, std::string(data));
      }
    }
    pos = end + delim.size();
  }
  merge_query(out.Values);
  return out;
}

// Parses at most once per request and keeps the result on it, failures included, so later callers
// share one parse. The returned pointer leads into that stored result, so it must not be used
// after the request lets go of it.
base::Result<const Multipart*> RequestForm(httpd::Request& r, std::size_t limit) {
  // The parse and the size of the body it read.
  struct Parsed {
    base::Result<Multipart> form;
    // Lets a later call apply its own, smaller limit. After a first call read 5 MB under a limit
    // of 10 MB, a call with 1 MB still gets ErrBodyTooLarge.
    std::size_t body_bytes = 0;
  };
  static constexpr std::string_view kKey = "webhttp.form";
  if (const std::any* v = r.Value(kKey)) {
    // any_cast needs the exact stored type, const included, or it throws. The store below converts
    // to the same type for that reason, so change both together.
    const auto& p = *std::any_cast<const std::shared_ptr<const Parsed>&>(*v);
    if (!p.form) return std::unexpected(p.form.error());
    if (p.body_bytes > limit) return base::Fail(httpd::ErrBodyTooLarge);
    return &*p.form;
  }
  auto p = std::make_shared<Parsed>();
  const std::string ct = r.Header().Get("Content-Type");
  if (FormCarriesBody(r.Method(), ct)) {
    if (auto body = r.ReadBody(limit); !body) {
      p->form = std::unexpected(body.error());
    } else {
      p->body_bytes = body->size();
      p->form = DecodeForm(r.Method(), ct, r.RawQuery(), *body);
    }
  } else {
    p->form = DecodeForm(r.Method(), ct, r.RawQuery(), {});
  }
  // Stored before the error check, so a failed read or parse is remembered too and later calls get
  // the same error, whatever limit they pass.
  r.SetValue(std::string(kKey), std::shared_ptr<const Parsed>(p));
  if (!p->form) return std::unexpected(p->form.error());
  return &*p->form;
}

// ---- Compression

bool AcceptsGzip(const httpd::Request& r) {
  // An explicit gzip entry overrides the wildcard, whatever their order: "gzip;q=0, *" answers
  // false although "*" is allowed. With neither present the answer is also false.
  std::optional<bool> gzip, any;
  each_item(r.Header(), "Accept-Encoding", ',', [&](std::string_view item) {
    auto semi = item.find(';');
    std::string coding = lower(trim(item.substr(0, semi)));
    bool allowed = true;
    if (semi != std::string_view::npos) {
      std::string params = lower(item.substr(semi + 1));
      // A weight of zero refuses the coding, and text that is no number also reads as zero.
      // Without a q parameter the coding is allowed.
      if (auto q = params.find("q="); q != std::string::npos) allowed = std::strtod(params.c_str() + q + 2, nullptr) > 0;
    }
    // gzip and x-gzip name the same coding, so one allowed entry is enough.
    if (coding == "gzip" || coding == "x-gzip") gzip = gzip.value_or(false) || allowed;
    else if (coding == "*") any = allowed;
    return false;
  });
  if (gzip) return *gzip;
  return any.value_or(false);
}

base::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(std::string("gzip: deflateInit2 failed"));
  // The bound is the size of the input and more, but a page compresses to
  // a small part of it: the buffer is not filled first, so only the bytes
  // written are ever touched.
  std::string out;
  int rc = Z_STREAM_ERROR;
  // deflateBound needs the initialised stream and gives room for the worst case, so a single
  // deflate with Z_FINISH can complete. The callback returns the bytes written, which becomes the
  // string's length; rc lives outside because the callback can't return it as well.
  out.resize_and_overwrite(deflateBound(&zs, static_cast<uLong>(data.size())), [&](char* buf, std::size_t n) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(n);
    rc = deflate(&zs, Z_FINISH);
    return static_cast<std::size_t>(zs.total_out);
  });
  // Runs before rc is looked at, so zlib's state is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(fmt::format("gzip: deflate returned {}", rc));
  return out;
}

// Content-Type must be set before this call, as it decides whether the body may be compressed.
// Vary is added even when this client gets the plain body, because another client's answer would
// differ. If Gzip fails, body is still whole and goes out uncompressed.
void WriteBody(const httpd::Request& r, httpd::Response& w, std::string body, bool compress) {
  if (compress && body.size() >= kCompressMin && text_type(w.Header().Get("Content-Type"))) {
    add_vary(w);
    // A Content-Encoding already present means the body is encoded, and a second pass would
    // contradict the header.
    if (AcceptsGzip(r) && !w.Header().Has("Content-Encoding")) {
      if (auto gz = Gzip(body, 1)) {
        w.Header().Set("Content-Encoding", "gzip");
        // A length set earlier would describe the uncompressed body.
        w.Header().Del("Content-Length");
        // The markup goes before the write, which may wait for the bytes
        // to leave: the answer is held once, compressed.
        std::string().swap(body);
        (void)w.WriteMoved(std::move(*gz));
        return;
      }
    }
  }
  (void)w.WriteMoved(std::move(body));
}

// gz must be the gzip form of the same body; nothing here compares them. An empty gz means there
// is no compressed form, so body goes out without Vary. Unlike WriteBody, neither the size nor the
// type is considered.
void WritePrecompressed(const httpd::Request& r, httpd::Response& w, std::string_view body, std::string_view gz) {
  if (!gz.empty()) {
    add_vary(w);
    if (AcceptsGzip(r)) {
      w.Header().Set("Content-Encoding", "gzip");
      (void)w.Write(gz);
      return;
    }
  }
  (void)w.Write(body);
}

}  // namespace webhttp
