// Certificate identities read from DER: the certificate parser, the
// device and relay identity readers, the serial text and the PEM reader.
// A certificate that parses re-encodes to one that parses again with the
// same identities. (Not always to its input: OpenSSL also takes BER forms
// such as long-form lengths outside the signed part and writes them as DER.)
#include <openssl/x509.h>

#include "fuzz/fuzz.h"
#include "internal/pki/ca.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);

  (void)pki::decodePEM(in, "CERTIFICATE");

  auto cert = pki::parseCertificateDER(in);
  if (!cert) return 0;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert->get(), &der);
  FUZZ_CHECK(len > 0, in);
  const std::string again(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto reparsed = pki::parseCertificateDER(again);
  FUZZ_CHECK(reparsed, in);

  auto client = pki::ParseClientIdentity(cert->get());
  auto client2 = pki::ParseClientIdentity(reparsed->get());
  FUZZ_CHECK(client.has_value() == client2.has_value(), in);
  if (client) FUZZ_CHECK(client->AccountID == client2->AccountID && client->DeviceID == client2->DeviceID, in);
  auto relay = pki::ParseRelayIdentity(cert->get());
  auto relay2 = pki::ParseRelayIdentity(reparsed->get());
  FUZZ_CHECK(relay.has_value() == relay2.has_value(), in);
  if (relay) FUZZ_CHECK(relay->RelayID == relay2->RelayID && relay->Serial == relay2->Serial, in);
  FUZZ_CHECK(pki::serialText(cert->get()) == pki::serialText(reparsed->get()), in);
  return 0;
}
