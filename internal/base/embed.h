// Files compiled into the executable (SQL migrations, page assets, fonts).
// A group is filled by coord_embed() in CMake and reached through its accessor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace base::embed {

struct File {
  std::string_view name;  // path relative to the group's base directory
  std::string_view data;
};

class Group {
 public:
  Group(std::string_view name, const File* files, std::size_t n) : name_(name), files_(files, files + n) {
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.name < b.name; });
  }
  std::string_view Name() const { return name_; }
  // Files in ascending name order.
  std::span<const File> Files() const { return files_; }
  // The file named exactly `name`, if embedded.
  std::optional<std::string_view> Find(std::string_view name) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const File& f, std::string_view n) { return f.name < n; });
    if (it == files_.end() || it->name != name) return std::nullopt;
    return it->data;
  }

 private:
  std::string_view name_;
  std::vector<File> files_;
};

}  // namespace base::embed

// Declares the accessor of an embedded group (defined by the generated file).
#define COORD_EMBED_GROUP(group) const ::base::embed::Group& coord_embedded_##group()
