/*
 * Checks how command lines turn into exit statuses and standard error text, at two levels. The
 * first test calls Main in process with a made-up environment and a string stream, which makes
 * many cases cheap. The second runs the built executable through the shell for a few of the same
 * outcomes, so that the real environment, the real standard error and the status seen by a parent
 * process are covered too. Both compare against the same expected texts, so a reworded message
 * must be changed here as well.
 */
#include "cmd/coord/entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace coordcmd {
namespace {

// Cases that set this secret get past the secret check and fail later, at the role.
const std::string kSecret32(32, 's');
// The leading "coord: " is added by Main when it prints an error without an ExitStatus. In kNoRole
// the second "coord" therefore belongs to the error's own text.
const std::string kNoSecret = "coord: either COORD_SECRET (single) or COORD_SECRETS_FILE (rotation mode) must be set\n";
// A valid configuration reaches start-up, whose first check is the role.
const std::string kNoRole =
    "coord: coord role: role file path is empty — refusing to start; set --role-file to a file containing 'primary' "
    "or 'standby'\n";

// The returned lookup owns the map, so it stays valid after the caller's copy is gone. An unset
// name reads as an empty string.
EnvLookup entryEnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Main, DispatchAndExitStatus) {
  // With exact set, stderrStart is the whole expected output, so an empty string demands silence;
  // otherwise it is only the beginning.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool secret;
    int status;
    std::string stderrStart;
    bool exact;
  };
  // Main looks for a command word in args[0] alone. So "-help init-db" prints the server's usage,
  // and "-role-file=/r init-db" goes on to the secret check, where it fails with status 1.
  for (const auto& c : std::vector<Case>{
           {"help", {"--help"}, true, 0, "Usage of coord:\n", false},
           {"help without a secret", {"-h"}, false, 0, "Usage of coord:\n", false},
           {"help before a command word", {"-help", "init-db"}, false, 0, "Usage of coord:\n", false},
           {"unknown flag", {"-x"}, true, 2, "flag provided but not defined: -x\nUsage of coord:\n", false},
           {"bad boolean",
            {"--webui-plain=maybe"},
            true,
            2,
            "invalid boolean value \"maybe\" for -webui-plain: parse error\n",
            false},
           {"relative unix upstream",
            {"--terminal-upstream", "unix:rel.sock"},
            true,
            2,
            "coord: --terminal-upstream \"unix:rel.sock\": unix socket path must be absolute, got \"rel.sock\"\n",
            true},
           {"no secret", {}, false, 1, kNoSecret, true},
           {"valid configuration reaches start-up", {}, true, 1, kNoRole, true},
           // init-db reports through the process logger, not errOut.
           {"command word", {"init-db"}, false, 1, "", true},
           {"command word parses its own flags",
            {"backfill-endpoints", "-x"},
            false,
            2,
            "flag provided but not defined: -x\n",
            false},
           // It too reports through the process logger: "--db is required".
           {"command word", {"migrate-slot-note-keys"}, false, 1, "", true},
           {"command word after a flag goes to the server", {"-role-file=/r", "init-db"}, false, 1, kNoSecret, true},
           {"longer word goes to the server", {"init-dbx"}, false, 1, kNoSecret, true},
           {"command words are case-sensitive", {"Init-DB"}, true, 1, kNoRole, true},
       }) {
    std::ostringstream err;
    std::map<std::string, std::string> env;
    if (c.secret) env["COORD_SECRET"] = kSecret32;
    int status = Main(c.args, entryEnvOf(env), err);
    EXPECT_EQ(status, c.status) << c.name;
    // Usage errors are followed by the full flag list; matching only the start keeps these cases
    // independent of which flags exist.
    if (c.exact) {
      EXPECT_EQ(err.str(), c.stderrStart) << c.name;
    } else {
      EXPECT_TRUE(err.str().starts_with(c.stderrStart)) << c.name << ": " << err.str();
    }
  }
}

// The real executable, for the statuses the shell sees.
TEST(Executable, ExitStatuses) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/coordcmd_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    std::string args, env;
    int status;
    std::string stderrStart;
  };
  for (const auto& c : std::vector<Case>{
           {"--help", "", 0, "Usage of coord:\n  -metrics-addr string\n"},
           {"-nope", "COORD_SECRET=" + kSecret32, 2, "flag provided but not defined: -nope\n"},
           {"", "", 1, kNoSecret},
           {"--terminal-upstream unix:rel.sock", "COORD_SECRET=" + kSecret32, 2,
            "coord: --terminal-upstream \"unix:rel.sock\""},
       }) {
    std::string errFile = dir + "/stderr";
    // "env -i" empties the environment, so a COORD_SECRET set where the tests run cannot change
    // the result. The redirection truncates the file, which lets every case reuse it.
    std::string cmd = "env -i " + c.env + " " + COORD_BINARY + " " + c.args + " >/dev/null 2>" + errFile;
    // system returns a wait status, not the exit code, hence the WIFEXITED check before the code
    // is extracted.
    int raw = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << cmd;
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << cmd;
    std::ifstream in(errFile);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got.starts_with(c.stderrStart)) << cmd << ": " << got;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace coordcmd
