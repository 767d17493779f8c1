// The console's static files (htmx, fonts and their licences, the
// console's own scripts and styles), compiled into the binary and found by
// exact name, never read from disk.
#pragma once

#include <span>
#include <string_view>

namespace assets {

struct Asset {
  std::string_view Name;         // "v2/htmx.min.js"
  std::string_view Data;
  std::string_view ContentType;  // from the name's extension
  // The gzip form, made once at first use, for text files that shrink;
  // empty otherwise.
  std::string_view Gzip;
};

// The file named exactly name, or null.
const Asset* Find(std::string_view name);
// Every file, in ascending name order.
std::span<const Asset> All();

// The content type of a file name by its extension ("text/javascript;
// charset=utf-8" for ".js"; "application/octet-stream" when unknown).
std::string_view ContentTypeOf(std::string_view name);

}  // namespace assets
