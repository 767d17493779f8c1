// Address, prefix, CIDR and host:port parsing. A text that parses prints
// back to a canonical text that parses to the same value, and the
// canonical text is a fixed point.
#include "fuzz/fuzz.h"
#include "internal/base/netip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);

  if (auto a = base::ParseAddr(in)) {
    const auto s = a->String();
    auto back = base::ParseAddr(s);
    FUZZ_CHECK(back && *back == *a, in, s);
    FUZZ_CHECK(back->String() == s, in, s);
    FUZZ_CHECK(a->Unmap().IsValid(), in);
    FUZZ_CHECK(!a->Next().IsValid() || a->Next().Prev() == *a, in);
    auto p = a->Prefix(a->BitLen());
    FUZZ_CHECK(p && (a->Zone().empty() ? p->Contains(*a) : !p->Contains(*a)), in);
  }

  if (auto p = base::ParsePrefix(in)) {
    const auto s = p->String();
    auto back = base::ParsePrefix(s);
    FUZZ_CHECK(back && *back == *p, in, s);
    FUZZ_CHECK(back->String() == s, in, s);
    const auto m = p->Masked();
    FUZZ_CHECK(m.IsValid() && m.Bits() == p->Bits() && m.Contains(p->Addr()) && m.Overlaps(*p), in);
    FUZZ_CHECK(m.Masked() == m, in);
  }

  if (auto c = base::ParseCIDR(in)) {
    FUZZ_CHECK(c->Ones >= 0 && c->Ones <= c->Bits, in);
    const auto s = c->String();
    auto back = base::ParseCIDR(s);
    FUZZ_CHECK(back, in, s);
    // A mapped network prints as its IPv4 network: the same addresses.
    FUZZ_CHECK(back->Network == c->Network && back->Bits - back->Ones == c->Bits - c->Ones, in, s);
    FUZZ_CHECK(back->String() == s, in, s);
  }

  if (auto hp = base::SplitHostPort(in)) {
    const auto joined = base::JoinHostPort(hp->Host, hp->Port);
    auto back = base::SplitHostPort(joined);
    FUZZ_CHECK(back && back->Host == hp->Host && back->Port == hp->Port, in, joined);
  }
  return 0;
}
