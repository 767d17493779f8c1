/*
 * Pins the wire form of the account records by comparing encoded text character for character, so
 * a changed key order, a newly omitted key or a different time format fails. Shared helpers build
 * one small device and its expected members, which the flat and the nested answers both reuse. The
 * decoding test goes the other way: it reads back an encoded answer, accepts unknown keys and
 * checks the exact error text for values of the wrong kind.
 */
#include "internal/protocol/accounts.h"

#include <gtest/gtest.h>

#include "internal/protocol/testutil_test.h"

namespace protocol {
namespace {

using testing::enc;

// The half second shows that fractions are written without trailing zeros: ".5Z", not
// ".500000000Z".
const base::Time kT = base::Time::Unix(1700000000, 500000000);  // 2023-11-14T22:13:20.5Z

// Sets the fields whose keys are written in every case and leaves the optional ones empty, so the
// expected text stays short.
Device minimalDevice() {
  Device d;
  d.ID = "dev_1";
  d.AccountID = "acct_1";
  d.Hostname = "h";
  d.OS = "linux";
  d.PublicKey = "pk";
  d.VirtualIP = "10.168.0.2";
  d.CreatedAt = kT;
  return d;
}
// Holds the members without braces, so a case can put them at the top level or inside "device".
// isExitNodeCandidate is here although never set, because false is written too.
constexpr std::string_view kMinimalDeviceKeys =
    R"("id":"dev_1","accountId":"acct_1","hostname":"h","os":"linux","publicKey":"pk","virtualIP":"10.168.0.2",)"
    R"("createdAt":"2023-11-14T22:13:20.5Z","isExitNodeCandidate":false)";

TEST(NormalizeEmail, TrimsAndLowerCasesUnicode) {
  struct Case {
    std::string in, want;
  };
  // Beyond ASCII: a no-break space and an em space are trimmed as well, and accented and Greek
  // capitals are lowered. The last case shows that an inner space survives.
  for (const auto& c : std::vector<Case>{
           {"  Alice@Example.COM \n", "alice@example.com"},
           {" \t\r\n ", ""},
           {"", ""},
           {"ÀLICE@ÉXAMPLE.com", "àlice@éxample.com"},
           {"\u00a0Bob@X.org\u2003", "bob@x.org"},
           {"ΣΟΦΙΑ@x", "σοφια@x"},
           {"a b@C", "a b@c"},
       }) {
    EXPECT_EQ(NormalizeEmail(c.in), c.want) << c.in;
  }
}

TEST(AccountRecords, GoldenJSON) {
  AuthToken login;
  login.Token = "tok";
  login.ExpiresAt = base::Time::Unix(1700000000);
  login.AccountID = "acct_1";

  // Copied from the plain login, so the two expected texts differ only by the refresh fields and
  // mustChangePassword.
  AuthToken withRefresh = login;
  withRefresh.MustChangePassword = true;
  withRefresh.RefreshToken = "r";
  withRefresh.RefreshExpiresAt = kT;

  RegisterDeviceResponse reg;
  reg.Device = minimalDevice();
  // All nine digits of the nanoseconds must survive in notAfter.
  reg.ClientCert = ClientCertBundle{"C", "K", "CA", base::Time::Unix(1700000000, 123456789)};
  reg.OverlayCIDR = "10.168.0.0/16";
  reg.OverlayV6Prefix = "fd7a::/64";

  // Leaves out the certificate and the IPv6 prefix; both keys must then be missing instead of null
  // or empty.
  RegisterDeviceResponse legacy;
  legacy.Device = minimalDevice();
  legacy.OverlayCIDR = "10.168.0.0/16";

  RegisterDeviceWithKeyResponse withKey;
  withKey.AuthToken = login;
  withKey.Device = minimalDevice();
  withKey.OverlayCIDR = "10.168.0.0/16";

  AuthKey key;
  key.KeyID = "abcdefghijkl";
  key.AccountID = "acct_1";
  // A list that is present but empty, expected as []. The copy below resets it to absent, expected
  // as null.
  key.Tags = std::vector<std::string>{};
  key.ExpiresAt = base::Time::Unix(1700000000);
  key.CreatedAt = base::Time::Unix(1690000000);
  AuthKey unreadable = key;
  unreadable.Tags.reset();
  unreadable.UsedAt = base::Time::Unix(1695000000);
  unreadable.UsedByDeviceID = "dev_9";
  AuthKeyCreateResponse created{key, "vk_abcdefghijkl-secret"};

  // The hash is filled in on purpose: the expected text must not contain it.
  Account acct{"acct_1", "a@x", "$2a$12$hash", base::Time{}, false};

  struct Case {
    std::string name, got, want;
  };
  // Each case encodes when the table is built; the name is printed on failure to tell which record
  // differs.
  for (const auto& c : std::vector<Case>{
           {"login without device: no refreshToken, zero refreshExpiresAt", enc(login),
            R"({"token":"tok","expiresAt":"2023-11-14T22:13:20Z","accountId":"acct_1","refreshExpiresAt":"0001-01-01T00:00:00Z"})"},
           {"token with refresh", enc(withRefresh),
            R"({"token":"tok","expiresAt":"2023-11-14T22:13:20Z","accountId":"acct_1","mustChangePassword":true,"refreshToken":"r","refreshExpiresAt":"2023-11-14T22:13:20.5Z"})"},
           {"registration answer is flat", enc(reg),
            "{" + std::string(kMinimalDeviceKeys) +
                R"(,"clientCert":{"certPem":"C","keyPem":"K","caPem":"CA","notAfter":"2023-11-14T22:13:20.123456789Z"},)"
                R"("overlayCIDR":"10.168.0.0/16","overlayV6Prefix":"fd7a::/64","refreshExpiresAt":"0001-01-01T00:00:00Z"})"},
           {"legacy re-registration", enc(legacy),
            "{" + std::string(kMinimalDeviceKeys) +
                R"(,"overlayCIDR":"10.168.0.0/16","refreshExpiresAt":"0001-01-01T00:00:00Z"})"},
           {"enrolment with a key nests the device", enc(withKey),
            R"({"token":"tok","expiresAt":"2023-11-14T22:13:20Z","accountId":"acct_1","refreshExpiresAt":"0001-01-01T00:00:00Z",)"
            R"("device":{)" + std::string(kMinimalDeviceKeys) + R"(},"overlayCIDR":"10.168.0.0/16"})"},
           {"auth key with empty tags", enc(key),
            R"({"keyId":"abcdefghijkl","accountId":"acct_1","reusable":false,"tags":[],"expiresAt":"2023-11-14T22:13:20Z","createdAt":"2023-07-22T04:26:40Z"})"},
           {"auth key with unreadable tags", enc(unreadable),
            R"({"keyId":"abcdefghijkl","accountId":"acct_1","reusable":false,"tags":null,"expiresAt":"2023-11-14T22:13:20Z","createdAt":"2023-07-22T04:26:40Z","usedAt":"2023-09-18T01:20:00Z","usedByDeviceId":"dev_9"})"},
           {"created key embeds the key record", enc(created),
            R"({"keyId":"abcdefghijkl","accountId":"acct_1","reusable":false,"tags":[],"expiresAt":"2023-11-14T22:13:20Z","createdAt":"2023-07-22T04:26:40Z","key":"vk_abcdefghijkl-secret"})"},
           {"account never writes its password hash", enc(acct),
            R"({"id":"acct_1","email":"a@x","createdAt":"0001-01-01T00:00:00Z"})"},
           {"device request omits empty proof but keeps zero time", enc(RegisterDeviceRequest{"pk", "h", "linux"}),
            R"({"publicKey":"pk","hostname":"h","os":"linux","issuedAt":"0001-01-01T00:00:00Z"})"},
           {"purge request", enc(PurgeMyDeviceRequest{"mk", "proof", kT}),
            R"({"machineKey":"mk","machineKeyProof":"proof","issuedAt":"2023-11-14T22:13:20.5Z"})"},
           {"renew answer", enc(RenewCertResponse{}),
            R"({"clientCert":{"certPem":"","keyPem":"","caPem":"","notAfter":"0001-01-01T00:00:00Z"}})"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Covers what golden texts cannot: values coming back through the flat layout, and refusals that
// name the offending key.
TEST(AccountRecords, DecodeRoundTripsAndChecksKinds) {
  RegisterDeviceResponse back;
  RegisterDeviceResponse reg;
  reg.Device = minimalDevice();
  reg.Device.Tags = {"tag:a"};
  reg.ClientCert = ClientCertBundle{"C", "K", "CA", kT};
  reg.RefreshToken = "r";
  // Asserted, not merely expected, because the lines below read what was decoded.
  ASSERT_TRUE(base::json::Decode(enc(reg), &back));
  EXPECT_EQ(back.Device.ID, "dev_1");
  EXPECT_EQ(back.Device.Tags, std::vector<std::string>{"tag:a"});
  // Stops the test before the next line would dereference an empty optional.
  ASSERT_TRUE(back.ClientCert.has_value());
  EXPECT_EQ(back.ClientCert->NotAfter, kT);
  EXPECT_EQ(back.RefreshToken, "r");

  RegisterDeviceWithKeyRequest req;
  // Carries an unknown key with nested values, which must be skipped, and a time of one nanosecond
  // past the second, which must not be rounded.
  auto ok = base::json::Decode(
      R"({"authKey":"k","publicKey":"pk","hostname":"h","os":"linux","issuedAt":"2023-11-14T22:13:20.000000001Z","extra":[1,{"a":2}]})",
      &req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(req.AuthKey, "k");
  EXPECT_EQ(req.IssuedAt, base::Time::Unix(1700000000, 1));
  // The document has no "version": an absent key is accepted and the field stays empty.
  EXPECT_EQ(req.Version, "");

  struct Case {
    std::string doc, want_error;
  };
  // A fraction is not cut down to an integer, a string does not pass for a boolean, and a single
  // string is not taken as a list of one.
  for (const auto& c : std::vector<Case>{
           {R"({"reusable":true,"expiresInSeconds":60.5})", R"(json: key "expiresInSeconds": want integer, got number 60.5)"},
           {R"({"reusable":"yes"})", R"(json: key "reusable": want boolean, got string)"},
           {R"({"tags":"tag:a"})", R"(json: key "tags": want list, got string)"},
       }) {
    AuthKeyCreateRequest r;
    auto res = base::json::Decode(c.doc, &r);
    // error() may only be read when there is no value, so a wrongly accepted document ends the
    // test here.
    ASSERT_FALSE(res.has_value()) << c.doc;
    EXPECT_EQ(res.error().Text(), c.want_error);
  }
}

}  // namespace
}  // namespace protocol
