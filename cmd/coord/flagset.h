// A command-line flag set with the rules and texts of Go's flag package:
// "-name" and "--name", "-name=value" and "-name value", booleans that take
// no separate value ("-name=false"), the last occurrence wins, parsing stops
// at the first non-flag argument or after "--", "-h"/"-help" print the usage
// text and report ErrHelp. Errors are returned, never acted on.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace coordcmd {

// "flag: help requested": -h or -help was given and the usage was printed.
extern const base::Error ErrHelp;

// The value behind one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  virtual base::Result<void> Set(std::string_view text) = 0;
  // A boolean flag needs no separate value.
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder the usage text shows after the flag name ("string",
  // "value"; "" for booleans).
  virtual std::string_view TypeName() const { return "value"; }
  // Whether the usage text quotes the default (plain text flags).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;
  std::shared_ptr<FlagValue> Value;
};

class FlagSet {
 public:
  // Parse errors and the usage text go to out.
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

  // Text and boolean flags stored in target, which must outlive the set.
  void StringVar(std::string& target, std::string name, std::string def, std::string usage);
  void BoolVar(bool& target, std::string name, bool def, std::string usage);
  void Var(std::shared_ptr<FlagValue> value, std::string name, std::string usage);

  const Flag* Lookup(std::string_view name) const;

  // Parses the arguments (without the program name). Errors: ErrHelp, or an
  // error with Go's text ("flag provided but not defined: -x"), printed
  // with the usage text before it is returned.
  base::Result<void> Parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" followed by PrintDefaults.
  void Usage() const;
  // One entry per flag in registration order, laid out as Go prints them.
  void PrintDefaults() const;

 private:
  void define(std::shared_ptr<FlagValue> value, std::string name, std::string usage);
  base::Error failf(std::string msg) const;

  std::string name_;
  std::ostream* out_;
  std::vector<Flag> flags_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<std::string> rest_;
};

}  // namespace coordcmd
