// A flag set with Go's flag package rules: parsing "-name" and "--name"
// forms, booleans, defaults and the usage text.
#include "cmd/coord/flagset.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace coordcmd {

// Callers recognise help by comparing with this object through base::Is, as run does to choose
// exit status 0.
const base::Error ErrHelp("flag: help requested");

namespace {

// Takes any text, the empty string included, so Set cannot fail.
class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string& target) : target_(&target) {}
  std::string String() const override { return *target_; }
  base::Result<void> Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* target_;
};

class boolValue : public FlagValue {
 public:
  explicit boolValue(bool& target) : target_(&target) {}
  std::string String() const override { return *target_ ? "true" : "false"; }
  base::Result<void> Set(std::string_view text) override {
    auto v = base::ParseBool(text);
    // Parse appends this short text to its own message, as in: invalid boolean value "maybe" for
    // -webui-plain: parse error. The target keeps its old value.
    if (!v) return base::Fail(base::Error("parse error"));
    *target_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }

 private:
  bool* target_;
};

// Go's isZeroValue for the kinds of value used here: the default text of a
// fresh value of the same kind.
bool isZeroDefault(const Flag& f) {
  // Only an empty default counts as zero for a non-boolean flag, so a value whose String gives "0"
  // is still shown as "(default 0)".
  if (f.Value->IsBoolFlag()) return f.DefValue == "false" || f.DefValue.empty();
  return f.DefValue.empty();
}

}  // namespace

// The default text is read from the value at registration, before Parse can change it. The index
// stores a position and not a pointer because flags_ may move its elements as it grows, and it
// must copy name before the next line moves it away.
void FlagSet::define(std::shared_ptr<FlagValue> value, std::string name, std::string usage) {
  if (index_.contains(name)) base::Fatal(fmt::format("{} flag redefined: {}", name_, name));
  std::string def = value->String();
  index_.emplace(name, flags_.size());
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), std::move(value)});
}

void FlagSet::StringVar(std::string& target, std::string name, std::string def, std::string usage) {
  // The target has to hold the default before define runs, since define reads it back through
  // String.
  target = std::move(def);
  define(std::make_shared<stringValue>(target), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  define(std::make_shared<boolValue>(target), std::move(name), std::move(usage));
}

void FlagSet::Var(std::shared_ptr<FlagValue> value, std::string name, std::string usage) {
  define(std::move(value), std::move(name), std::move(usage));
}

// The pointer leads into flags_, so registering another flag can invalidate it.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &flags_[it->second];
}

base::Error FlagSet::failf(std::string msg) const {
  *out_ << msg << '\n';
  Usage();
  return base::Error(std::move(msg));
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& f : flags_) {
    std::string b = "  -" + f.Name;
    // A name between back quotes in the usage is the placeholder.
    std::string usage = f.Usage;
    std::string placeholder(f.Value->IsBoolFlag() ? "" : f.Value->TypeName());
    if (auto open = usage.find('`'); open != std::string::npos) {
      // A usage of "read `file` first" gives the placeholder "file" and prints as "read file
      // first". A single unmatched back quote is left in the text.
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        placeholder = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + placeholder + usage.substr(close + 1);
      }
    }
    if (!placeholder.empty()) b += " " + placeholder;
    // "  -x" is exactly four characters, so a one-letter flag without a placeholder keeps its
    // usage on the same line; anything longer moves it to the next.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        b += "\n    \t";
      } else {
        b.push_back(c);
      }
    }
    if (!isZeroDefault(f)) {
      if (f.Value->QuoteDefault()) {
        b += " (default " + base::Quote(f.DefValue) + ")";
      } else {
        b += " (default " + f.DefValue + ")";
      }
    }
    *out_ << b << '\n';
  }
}

// Values are stored as the arguments are read, so flags before a faulty one stay set when an error
// is returned, while the list of remaining arguments stays empty.
base::Result<void> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument: it ends the flags and is kept among the remaining
    // ones.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(failf("bad flag syntax: " + s));
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" sets a to "b=c". "-a=" passes an explicit empty value
    // and does not use the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = index_.find(name);
    if (it == index_.end()) {
      // Help is tried only after the lookup fails, so a set may define its own "h" or "help" flag.
      if (name == "help" || name == "h") {
        Usage();
        return base::Fail(ErrHelp);
      }
      return base::Fail(failf("flag provided but not defined: -" + name));
    }
    Flag& f = flags_[it->second];
    // A boolean never consumes the next argument: "-b false" sets b to true, and "false" then ends
    // the flags.
    if (f.Value->IsBoolFlag()) {
      if (hasValue) {
        if (auto r = f.Value->Set(value); !r) {
          return base::Fail(
              failf(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, r.error().Text())));
        }
      } else if (auto r = f.Value->Set("true"); !r) {
        return base::Fail(failf(fmt::format("invalid boolean flag {}: {}", name, r.error().Text())));
      }
      continue;
    }
    // The next argument is taken even when it looks like a flag, so "-s -x" sets s to "-x".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    // Reached only when the flag is the last argument and has no "=".
    if (!hasValue) return base::Fail(failf("flag needs an argument: -" + name));
    if (auto r = f.Value->Set(value); !r) {
      return base::Fail(
          failf(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, r.error().Text())));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace coordcmd
