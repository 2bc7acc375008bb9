// The cost of authenticating one call (signature, account, revoked set), with a token seen
// before and with a new one, and of a password login (bcrypt, without the randomised delay).
#include <benchmark/benchmark.h>

#include "util/password/password.h"
#include "util/session/session.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::session {
namespace {

struct Setup {
  fakekube::Server server;
  std::unique_ptr<settings::SettingsManager> settings;
  std::shared_ptr<UserStateStorage> storage;
  std::unique_ptr<SessionManager> mgr;

  Setup() {
    log::SetLevel(log::Level::kError);
    server.api().Create(settings::testing::ConfigMapObject(settings::kConfigMapName, {}));
    server.api().Create(settings::testing::SecretObject(
        settings::kSecretName, {{"server.secretkey", "0123456789abcdef0123456789abcdef"}}));
    settings = std::make_unique<settings::SettingsManager>(context::Background(), server.Client(),
                                                           settings::testing::kNs);
    (void)settings->AddAccount(
        "alice", settings::Account{.password_hash = *password::HashPassword("password1"),
                                   .capabilities = {"login", "apiKey"}});
    storage = NewUserStateStorage(nullptr);
    // A revoked set of realistic size.
    for (int i = 0; i < 10000; ++i) {
      (void)storage->RevokeToken(context::Background(), "revoked-" + std::to_string(i),
                                 std::chrono::hours(1));
    }
    mgr = std::move(*SessionManager::New(settings.get(), nullptr, settings::testing::kNs, storage));
    mgr->set_verification_delay_noise_enabled(false);
  }
};

void BM_AuthenticateCall(benchmark::State& state) {
  Setup s;
  const std::string token = *s.mgr->Create("alice:login", 24 * 3600, "");
  for (auto _ : state) {
    auto v = s.mgr->VerifyToken(context::Background(), token);
    if (v.err) state.SkipWithError(v.err->message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AuthenticateCall);

// The first call with each token: the signature is checked and the claims decoded (tokens more
// than the verified-token cache holds, so that none is known when it comes round again).
void BM_AuthenticateFirstUse(benchmark::State& state) {
  Setup s;
  std::vector<std::string> tokens;
  for (size_t i = 0; i < 5 * VerifiedTokens::kMaxEntries; ++i) {
    tokens.push_back(*s.mgr->Create("alice:login", 24 * 3600, ""));
  }
  size_t next = 0;
  for (auto _ : state) {
    auto v = s.mgr->VerifyToken(context::Background(), tokens[next]);
    if (v.err) state.SkipWithError(v.err->message().c_str());
    benchmark::DoNotOptimize(v);
    next = (next + 1) % tokens.size();
  }
}
BENCHMARK(BM_AuthenticateFirstUse);

void BM_PasswordLogin(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto st = s.mgr->VerifyUsernamePassword("alice", "password1");
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["logins_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PasswordLogin)->Unit(benchmark::kMillisecond);

// The parts of one authentication, for comparison.
void BM_SettingsRead(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.settings->GetSettings());
}
BENCHMARK(BM_SettingsRead);
void BM_AccountLookup(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.settings->GetAccount("alice"));
}
BENCHMARK(BM_AccountLookup);
void BM_SignToken(benchmark::State& state) {
  nlohmann::json claims = {{"iss", "vuvedu"}, {"sub", "alice:login"}, {"iat", 1}, {"jti", "x"}};
  for (auto _ : state) benchmark::DoNotOptimize(SignToken("HS256", claims, "0123456789abcdef"));
}
BENCHMARK(BM_SignToken);
void BM_ParseToken(benchmark::State& state) {
  Setup s;
  const std::string token = *s.mgr->Create("alice:login", 24 * 3600, "");
  for (auto _ : state) benchmark::DoNotOptimize(s.mgr->Parse(token));
}
BENCHMARK(BM_ParseToken);
}  // namespace
}  // namespace vuvedu::session
