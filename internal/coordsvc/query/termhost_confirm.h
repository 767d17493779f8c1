// The confirm sheets the console shows before the owner adopts, re-adopts,
// applies or re-applies on a managed host (Query's
// DevTermRelayHostAdoptConfirm, TermgwHostAdoptConfirm,
// TermgwHostApplyConfirm and DevTermRelayHostApplyConfirm): fixed texts
// that say what the host will do, and the row's generations that the click
// posts back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace coordsvc {

// What an in-place adoption of a manual relay keeps, does and does not do.
struct RelayAdoptConfirmView {
  std::string DeviceID;
  std::string Label;  // the device's note, else its host name
  std::int64_t Generation = 0;
  std::string Desired;
  std::int64_t AdoptGen = 0;
  bool Readopt = false;
  std::string RelayID;
  std::string RelayName;
  bool IsDefault = false;
  std::string EntryOrigin;
  std::string VirtualIP;
  std::vector<std::string> Keep;
  std::vector<std::string> Do;
  std::vector<std::string> DoNot;
  std::string Binding;
  std::string Release;
};

// One reported piece of a terminal-gateway host and what adoption does
// with it.
struct TermgwAdoptFileLine {
  std::string Piece;
  std::string Name;  // its path on the host
  std::string Class;
  std::string Action;
  std::vector<std::string> Keys;
};

// A legacy piece the adoption removes, with the one known digest.
struct TermgwAdoptLegacyLine {
  std::string Path;
  std::string SHA256;
};

struct TermgwAdoptConfirmView {
  std::string DeviceID;
  std::string Label;
  std::string HostID;
  std::int64_t AdoptGen = 0;
  std::string Desired;
  bool Readopt = false;
  std::vector<TermgwAdoptFileLine> Files;  // in reported order
  std::string BinaryText;
  std::string BinaryAction;   // "keep" or "replace"
  std::string BinaryPending;  // "" when the program stays
  std::string LegacyState;
  std::vector<TermgwAdoptLegacyLine> Legacy;  // only while the legacy pieces are pending
  std::string LegacyTable;                    // the same
  std::vector<std::string> Backups;           // fallback copies old enough to go
  std::vector<std::string> Irreversible;
  std::string ZeroRestart;
};

// What an apply on an adopted host changes, restarts and checks.
struct TermHostApplyConfirmView {
  std::string DeviceID;
  std::string Label;
  bool Relay = false;  // the relay path, else the terminal-gateway path
  bool Reapply = false;
  std::string Subject;
  std::int64_t Generation = 0;  // the relay-host row's; 0 on the terminal-gateway path
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  std::vector<std::string> Pieces;
  std::string Restart;
  std::string Verify;
  std::string Rollback;
  std::string Window;
  std::vector<std::string> Warn;
};

// The adoption's line for one relay piece of that class at path.
std::string relayAdoptPieceAction(std::string_view cls, std::string_view path);
// What adoption does with a terminal-gateway piece of that class.
std::string ttydFileAction(std::string_view cls);
// The host path of a terminal-gateway piece; "" for another name.
std::string ttydPiecePath(std::string_view piece);

// The legacy web-terminal pieces adoption removes, each with the digest of
// its one known version (a placeholder a deployment replaces), and the nft table.
inline constexpr std::string_view kTtydLegacyScript = "/usr/local/sbin/velta-webterm-tenant7681";
inline constexpr std::string_view kTtydLegacyScriptSHA256 =
    "5d1f0c9e3a7b42d8e6f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9";
inline constexpr std::string_view kTtydLegacyService = "/etc/systemd/system/velta-webterm-tenant7681.service";
inline constexpr std::string_view kTtydLegacyServiceSHA256 =
    "a94c7e2b1d0f38c6e5b4a3928170f6e5d4c3b2a1908f7e6d5c4b3a29180f7e6d";
inline constexpr std::string_view kTtydLegacyPath = "/etc/systemd/system/velta-webterm-tenant7681.path";
inline constexpr std::string_view kTtydLegacyPathSHA256 =
    "0e7b3f9d2c1a48b5f6e7d8c9b0a1f2e3d4c5b6a798e0f1d2c3b4a5968778695a";
inline constexpr std::string_view kTtydLegacyTimer = "/etc/systemd/system/velta-webterm-tenant7681.timer";
inline constexpr std::string_view kTtydLegacyTimerSHA256 =
    "c3e8a1f7b2d94e0c5a6b7f8e9d0c1b2a3f4e5d6c7b8a9f0e1d2c3b4a5f6e7d8c";
inline constexpr std::string_view kTtydLegacyTable = "inet velta-webterm-tenant7681";

}  // namespace coordsvc
