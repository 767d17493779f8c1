/*
 * Runs FlagSet over tables of command lines and compares the bound variables, the leftover
 * arguments and the printed text. The define helper binds the same three flags to a fresh Target
 * for each command line, so no value carries over between cases. Accepted input must print
 * nothing, while refused input and help requests must return an error and print usage.
 */
#include "cmd/coord/flagset.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace coordcmd {
namespace {

struct Target {
  std::string addr;
  std::string name;
  bool plain = false;
};

// Binds by reference, so t has to stay alive while fs parses. The back-quoted word in the addr
// text becomes the placeholder in usage ("-addr address"), and the line break in the name text
// becomes a second indented line there.
void define(FlagSet& fs, Target& t) {
  fs.StringVar(t.addr, "addr", "127.0.0.1:1", "listen `address`");
  fs.StringVar(t.name, "name", "", "a name\nsecond line");
  fs.BoolVar(t.plain, "plain", false, "plain mode");
}

TEST(FlagSet, GoSyntax) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string addr, nameVal;
    bool plain;
    std::vector<std::string> rest;
  };
  // Parsing runs left to right: in the "last one wins" row addr becomes a, then b, then c. A
  // boolean takes a value only through "=", so "-plain false" leaves "false" as the first plain
  // argument, where parsing stops.
  for (const auto& c : std::vector<Case>{
           {"defaults", {}, "127.0.0.1:1", "", false, {}},
           {"single dash and separate value", {"-addr", "x:1"}, "x:1", "", false, {}},
           {"double dash with =", {"--addr=y:2"}, "y:2", "", false, {}},
           {"last one wins", {"-addr=a", "--addr", "b", "-addr=c"}, "c", "", false, {}},
           {"empty value with =", {"-addr="}, "", "", false, {}},
           {"value may start with a dash", {"-name", "-x"}, "127.0.0.1:1", "-x", false, {}},
           {"value keeps later =", {"-name=a=b"}, "127.0.0.1:1", "a=b", false, {}},
           {"bool alone", {"-plain"}, "127.0.0.1:1", "", true, {}},
           {"bool =false after true", {"--plain", "-plain=false"}, "127.0.0.1:1", "", false, {}},
           {"bool =T", {"-plain=T"}, "127.0.0.1:1", "", true, {}},
           {"bool does not take the next argument", {"-plain", "false"}, "127.0.0.1:1", "", true, {"false"}},
           {"stops at first non-flag",
            {"-name", "n", "serve", "-addr", "z"},
            "127.0.0.1:1",
            "n",
            false,
            {"serve", "-addr", "z"}},
           {"stops after --", {"--", "-addr", "z"}, "127.0.0.1:1", "", false, {"-addr", "z"}},
           {"a lone dash is an argument", {"-", "-plain"}, "127.0.0.1:1", "", false, {"-", "-plain"}},
       }) {
    std::ostringstream out;
    FlagSet fs("t", out);
    Target t;
    define(fs, t);
    auto r = fs.Parse(c.args);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(t.addr, c.addr) << c.name;
    EXPECT_EQ(t.name, c.nameVal) << c.name;
    EXPECT_EQ(t.plain, c.plain) << c.name;
    EXPECT_EQ(fs.Args(), c.rest) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An undefined flag is named with one dash and without its value, so "--nope=1" reports "-nope";
  // bad syntax is quoted as typed.
  for (const auto& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"-addr"}, "flag needs an argument: -addr"},
           {{"---addr"}, "bad flag syntax: ---addr"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"-plain=maybe"}, "invalid boolean value \"maybe\" for -plain: parse error"},
       }) {
    std::ostringstream out;
    FlagSet fs("t", out);
    Target t;
    define(fs, t);
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.args[0];
    EXPECT_EQ(r.error().Text(), c.err);
    EXPECT_FALSE(base::Is(r.error(), ErrHelp));
    EXPECT_TRUE(out.str().starts_with(c.err + "\nUsage of t:\n")) << out.str();
  }
}

TEST(FlagSet, HelpAndUsageLayout) {
  const std::string usage =
      "Usage of t:\n"
      "  -addr address\n"
      "    \tlisten address (default \"127.0.0.1:1\")\n"
      "  -name string\n"
      "    \ta name\n"
      "    \tsecond line\n"
      "  -plain\n"
      "    \tplain mode\n";
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    std::ostringstream out;
    FlagSet fs("t", out);
    Target t;
    define(fs, t);
    // The neighbours of arg matter: "-addr=q" is parsed first, yet usage must still show the
    // original default, and the undefined "-x" must not be reached, or the error would not be
    // ErrHelp.
    auto r = fs.Parse(std::vector<std::string>{"-addr=q", arg, "-x"});
    ASSERT_FALSE(r.has_value()) << arg;
    EXPECT_TRUE(base::Is(r.error(), ErrHelp)) << arg;
    EXPECT_EQ(r.error().Text(), "flag: help requested");
    EXPECT_EQ(out.str(), usage) << arg;
  }
  // One-letter boolean flags keep their usage on the same line.
  std::ostringstream out;
  // An empty name leaves "of t" out of the heading. A true default is printed, while the false
  // default of plain above is not.
  FlagSet fs("", out);
  bool v = true;
  fs.BoolVar(v, "v", true, "verbose");
  fs.Usage();
  EXPECT_EQ(out.str(), "Usage:\n  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace coordcmd
