// Region labels for public endpoint addresses, from an optional region
// database in the xdb layout loaded whole into memory. Without a database
// (or when it fails to load) every label is empty.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace geoip {

class Classifier {
 public:
  virtual ~Classifier() = default;
  // The region label of an address ("China·Guangdong·Shenzhen"); empty
  // when there is none. Safe to call from any number of threads.
  virtual std::string Classify(std::string_view ip) const = 0;
};

// What Load hands back: always a usable classifier; on an error the one
// that labels nothing.
struct Loaded {
  std::shared_ptr<const Classifier> classifier;
  std::optional<base::Error> err;
};

// Reads the database at path. An empty path, an unreadable file or one
// that is not a complete database gives the labelling-nothing classifier
// and the error.
Loaded Load(const std::string& path);

// The database's region text ("China|0|Guangdong|Shenzhen|ISP") as a
// label: with five or more fields the last (the operator) is dropped;
// fields are trimmed, empty and "0" fields dropped, a field equal to the
// one kept before it dropped, and the rest joined with "·".
std::string normalize(std::string_view region);

}  // namespace geoip
