// Request and response helpers of the web console: cookies, form values,
// multipart uploads and compressed answers. (Sorted query encoding is
// base::Values::Encode.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/httpd/httpd.h"

namespace webhttp {

// ---- Cookies

// The value of the first cookie named name in the request's Cookie
// headers (surrounding double quotes removed), or none.
std::optional<std::string> Cookie(const httpd::Request& r, std::string_view name);
// The same over one Cookie header's value (Cookie reads each header line
// with it, in order).
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
// Every value of the cookies named name, in the order sent.
std::vector<std::string> Cookies(const httpd::Request& r, std::string_view name);

struct SetCookie {
  enum class SameSiteMode { Unset, Lax, Strict, None };
  std::string Name;
  std::string Value;
  std::string Path;
  std::optional<base::Time> Expires;
  // As Go's http.Cookie: 0 leaves Max-Age out, a negative value writes
  // "Max-Age=0" (delete now), a positive one "Max-Age=<n>".
  int MaxAge = 0;
  bool HttpOnly = false;
  bool Secure = false;
  SameSiteMode SameSite = SameSiteMode::Unset;
};

// The header value as Go writes it: "name=value; Path=/; Expires=…;
// Max-Age=0; HttpOnly; Secure; SameSite=Strict". Bytes a cookie value
// cannot hold are dropped; a value with a space or comma is quoted. An
// invalid name gives "".
std::string FormatSetCookie(const SetCookie& c);
// Adds a Set-Cookie header (none for an invalid name).
void AddSetCookie(httpd::Response& w, const SetCookie& c);

// ---- Form values

// "bad form"-class failures: a body or query that does not parse.
extern const base::Error ErrBadForm;

// The values of a request: those of the body (URL-encoded POST, PUT and
// PATCH bodies), those of the query, and both ("body, then query"), each
// key's values in the order sent.
struct Form {
  base::Values Body;
  base::Values Query;
  base::Values All;

  // The first value: body then query / body only / query only.
  std::string Value(std::string_view key) const { return All.Get(key); }
  std::string PostValue(std::string_view key) const { return Body.Get(key); }
  std::string QueryValue(std::string_view key) const { return Query.Get(key); }
};

// ---- multipart/form-data

struct FilePart {
  std::string Field;        // the form field's name
  std::string Filename;     // as sent, without any directory part
  std::string ContentType;  // the part's Content-Type ("" when absent)
  std::string Data;
};

struct Multipart {
  Form Values;  // text fields as Body (then the query, in All)
  std::vector<FilePart> Files;
  // The first file of the field, or none.
  const FilePart* File(std::string_view field) const;
};

// Parses a multipart/form-data body already read; failures wrap ErrBadForm.
base::Result<Multipart> ParseMultipartBody(std::string_view content_type, std::string_view body);

// The console's form decoding over what a request carried: its method, its
// Content-Type header, its raw query and its body (read whole). A
// multipart body (not for GET or HEAD) is parsed as ParseMultipartBody
// does, a URL-encoded one of a POST, PUT or PATCH as a query; any other
// body is not looked at and the form is the query alone. Failures wrap
// ErrBadForm. Nothing here reads from a connection.
base::Result<Multipart> DecodeForm(std::string_view method, std::string_view content_type,
                                   std::string_view raw_query, std::string_view body);
// Whether DecodeForm reads the body of such a request.
bool FormCarriesBody(std::string_view method, std::string_view content_type);
// Whether the Content-Type names a form (URL-encoded or multipart).
bool IsFormContentType(std::string_view content_type);

// The request's form, parsed once by its Content-Type (multipart under
// limit, URL-encoded under limit, else the query alone) and kept with the
// request, so a guard that reads one value (the CSRF field) leaves the
// body to the handler. A failure is kept too and returned again; a later
// call with a smaller limit than the body read fails with
// httpd::ErrBodyTooLarge.
base::Result<const Multipart*> RequestForm(httpd::Request& r, std::size_t limit);

// ---- Compression

// Answers at or above this size are compressed when the client accepts it.
inline constexpr std::size_t kCompressMin = 1024;

// Whether the request's Accept-Encoding allows gzip (a q of 0 refuses it;
// "*" counts unless gzip itself is refused).
bool AcceptsGzip(const httpd::Request& r);

// gzip of data at the given zlib level (1 = fastest). Fails only when
// zlib does.
base::Result<std::string> Gzip(std::string_view data, int level = 1);

// Writes body as the answer with the status already set (or 200). When
// compress is true and the body is at least kCompressMin bytes, the answer
// carries "Vary: Accept-Encoding" and is gzip-compressed for a client that
// accepts it. Pass compress = false for an answer that shows a secret next
// to text a caller chose (html::Raw::HasSecret): compressed, its length
// would tell the secret byte by byte.
void WriteBody(const httpd::Request& r, httpd::Response& w, std::string body, bool compress);

// The same for a body compressed once beforehand (static files): gz is
// its gzip form, or empty when it has none.
void WritePrecompressed(const httpd::Request& r, httpd::Response& w, std::string_view body, std::string_view gz);

}  // namespace webhttp
