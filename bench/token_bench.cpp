// Access-token verification against pools of one and three secrets, and one
// bcrypt hash at the production cost.
#include <benchmark/benchmark.h>

#include "internal/crypto/password.h"
#include "internal/token/issuer.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> pool(int n) {
  std::vector<std::string> s;
  for (int i = 0; i < n; ++i) s.push_back(std::string(32, static_cast<char>('a' + i)));
  return s;
}

// secrets: pool size; the token, a sign-in token as the API issues it (the
// account's session generation in gen), is signed with the last secret of
// the pool, so every secret is tried.
void BM_VerifyHS256(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto signer = token::Issuer::NewIssuerWithSecrets({pool(n).back()}, 24h);
  auto verifier = token::Issuer::NewIssuerWithSecrets(pool(n), 24h);
  const std::string tok = signer->IssueWithSrc("0f8e2c1a-account", "login", {.Generation = 0})->Token;
  for (auto _ : state) {
    auto r = verifier->VerifyWithSrc(tok);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyHS256)->Arg(1)->Arg(3)->ArgName("secrets");

void BM_IssueHS256(benchmark::State& state) {
  auto iss = token::Issuer::NewIssuerWithSecrets(pool(1), 24h);
  for (auto _ : state) benchmark::DoNotOptimize(iss->IssueWithSrc("0f8e2c1a-account", "login", {.Generation = 0}));
}
BENCHMARK(BM_IssueHS256);

void BM_BcryptHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::HashPassword("correct horse battery staple"));
}
BENCHMARK(BM_BcryptHash)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
