/*
 * Pins the exact JSON text of the terminal relay records and the format of the download-progress
 * reason. The first test builds records, encodes them through the shared enc helper and compares
 * whole strings, so key order, omitted keys and null against [] all count. It then decodes the
 * fullest status again and checks one decoding error. The second test formats one progress text
 * and runs a table of good and bad texts through the parser.
 */
#include "internal/protocol/termrelay.h"

#include <gtest/gtest.h>

#include "internal/protocol/testutil_test.h"

namespace protocol {
namespace {

using testing::enc;

TEST(TermRelayRecords, GoldenJSON) {
  // DevTermKeys and ClientCert stay at their defaults, to show that the answer still writes both:
  // null for the list, and an object with empty strings and a year 1 time for the certificate.
  TermRelayEnrollResponse enrolled;
  enrolled.RelayID = "r1";
  enrolled.VirtualIP = "10.168.0.9";
  enrolled.ConsoleOrigin = "https://console.example";

  TermRelayPeerList list;
  list.Version = "5";
  list.Peers = std::vector<TermRelayPeer>{{"dev_1", "pk", "10.168.0.2", "", "ams"}};
  // Set but empty, so the expected text has [] where the enrolment answer has null.
  list.DevTermKeys = std::vector<DevTermKey>{};

  DevTermStatus minimal;
  minimal.V = 1;
  minimal.Listener = "up";
  minimal.Helper = "running";

  // Copies the minimal status first, so the two expected texts differ only by what is set below.
  DevTermStatus rich = minimal;
  rich.Supported = true;
  // The second argument is nanoseconds: 700000000 is 0.7 s, and the text ends in "20.7Z" with the
  // trailing zeros cut.
  rich.HelperStartedAt = base::Time::Unix(1700000000, 700000000);
  rich.Sessions = {DevTermSession{"acct_2", "grantee", "sh_1", 2, "s1", "g1", base::Time::Unix(1700000000), 1, {}, 30}};
  rich.LastError = DevTermError{"spawn", base::Time::Unix(1700000001)};
  // Given out of order on purpose of the check: the expected text lists bad_sig before
  // ticket_expired, as the map sorts its keys.
  rich.Rejects = {{"ticket_expired", 2}, {"bad_sig", 1}};
  rich.ClockOffsetSec = -3;
  // The end time is unset, so endedAt is missing from the expected text.
  rich.GuestResidue = {DevTermGuestResidue{"g1", "acct_2", "sh_1", std::nullopt, {"home"}, 1}};

  struct Case {
    std::string name, got, want;
  };
  for (const auto& c : std::vector<Case>{
           {"enrol request", enc(TermRelayEnrollRequest{"jt", "wg", "", "ams"}),
            R"({"token":"jt","wgPublicKey":"wg","homeRegionID":"ams"})"},
           {"enrol answer writes every key", enc(enrolled),
            R"({"relayId":"r1","virtualIP":"10.168.0.9","clientCert":{"certPem":"","keyPem":"","caPem":"",)"
            R"("notAfter":"0001-01-01T00:00:00Z"},"devTermKeys":null,"consoleOrigin":"https://console.example"})"},
           {"relay peer list", enc(list),
            R"({"version":"5","peers":[{"deviceId":"dev_1","publicKey":"pk","virtualIP":"10.168.0.2","homeRegionID":"ams"}],)"
            R"("devTermKeys":[],"consoleOrigin":""})"},
           {"minimal terminal status", enc(minimal),
            R"({"v":1,"supported":false,"listener":"up","helper":"running","clockOffsetSec":0})"},
           {"terminal status with sessions", enc(rich),
            R"({"v":1,"supported":true,"listener":"up","helper":"running","helperStartedAt":"2023-11-14T22:13:20.7Z",)"
            R"("sessions":[{"viewer":"acct_2","role":"grantee","share":"sh_1","slot":2,"sid":"s1","user":"g1",)"
            R"("createdAt":"2023-11-14T22:13:20Z","attached":1,"relays":null,"idleSec":30}],)"
            R"("lastError":{"category":"spawn","at":"2023-11-14T22:13:21Z"},"rejects":{"bad_sig":1,"ticket_expired":2},)"
            R"("clockOffsetSec":-3,"guestResidue":[{"user":"g1","viewer":"acct_2","share":"sh_1","items":["home"],"remaining":1}]})"},
           {"console end", enc(EndDeviceTerminalParams{"acct_1", 3, "", "ended_by_console", "", 0}),
            R"({"viewer":"acct_1","slot":3,"reason":"ended_by_console"})"},
           {"automatic end", enc(EndDeviceTerminalParams{"", 0, "acct_9", "share_revoked", "sh_1", 1700000000}),
            R"({"slot":0,"oacctNot":"acct_9","reason":"share_revoked","share":"sh_1","before":1700000000})"},
           {"artifact", enc(TermRelayArtifact{"v1.2.3", "relay-linux-amd64", "ab12", 1048576, false}),
            R"({"version":"v1.2.3","file":"relay-linux-amd64","sha256":"ab12","size":1048576})"},
       }) {
    // The case name is printed on failure, since all cases share this one line.
    EXPECT_EQ(c.got, c.want) << c.name;
  }

  // Round trip: the values must survive being written and read, including the unset relay list and
  // the negative offset.
  DevTermStatus back;
  ASSERT_TRUE(base::json::Decode(enc(rich), &back));
  EXPECT_EQ(back.Sessions.at(0).CreatedAt, base::Time::Unix(1700000000));
  EXPECT_FALSE(back.Sessions.at(0).Relays.has_value());
  EXPECT_EQ(back.Rejects.at("ticket_expired"), 2);
  EXPECT_EQ(back.ClockOffsetSec, -3);
  // 1.0 is a whole number but is not accepted for an integer member. The other session keys are
  // absent, and the error still concerns slot alone, so missing keys pass. Its path names the
  // array index as well as the key.
  auto bad = base::json::Decode(R"({"sessions":[{"slot":1.0}]})", &back);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(json: key "sessions[0].slot": want integer, got number 1.0)");
}

TEST(TermRelayDownloadPartial, FormatAndParse) {
  EXPECT_EQ(TermRelayDownloadPartial(512, 1024), "download_partial:512_of_1024");
  struct Case {
    std::string in;
    bool ok;
    std::int64_t got, total;
  };
  // The accepted cases cover both ends of the range, 0 and got equal to total, and the largest
  // int64. The rejected ones each break one rule: 11 exceeds 10, a total of 0, a leading zero, a
  // sign, a trailing space, a missing separator or number, one more than the largest int64, and a
  // wrong prefix.
  for (const auto& c : std::vector<Case>{
           {"download_partial:0_of_10", true, 0, 10},
           {"download_partial:10_of_10", true, 10, 10},
           {"download_partial:9223372036854775807_of_9223372036854775807", true, 9223372036854775807, 9223372036854775807},
           {"download_partial:11_of_10", false, 0, 0},
           {"download_partial:0_of_0", false, 0, 0},
           {"download_partial:05_of_10", false, 0, 0},
           {"download_partial:+5_of_10", false, 0, 0},
           {"download_partial:-1_of_10", false, 0, 0},
           {"download_partial:5_of_10 ", false, 0, 0},
           {"download_partial:5_10", false, 0, 0},
           {"download_partial:_of_10", false, 0, 0},
           {"download_partial:5_of_9223372036854775808", false, 0, 0},
           {"partial:5_of_10", false, 0, 0},
       }) {
    auto p = ParseTermRelayDownloadPartial(c.in);
    EXPECT_EQ(p.Ok, c.ok) << c.in;
    // Also checked for rejected texts, where both numbers must be 0.
    EXPECT_EQ(p.Got, c.got) << c.in;
    EXPECT_EQ(p.Total, c.total) << c.in;
  }
}

}  // namespace
}  // namespace protocol
