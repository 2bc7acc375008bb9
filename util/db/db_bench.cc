// Storage listings and lookups at the sizes a large installation reaches.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/db/test_fixture.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/tls/tls.h"

namespace vuvedu::db {
namespace {

using testing::ConfigMap;
using testing::Env;
using testing::Secret;

void BM_ListClusters(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  Env env;
  for (int i = 0; i < state.range(0); ++i) {
    std::string n = std::to_string(i);
    env.Seed(Secret("cluster-" + n,
                    {{"server", "https://k8s-" + n + ".example.com"},
                     {"name", "c" + n},
                     {"config", R"({"bearerToken":"t","tlsClientConfig":{"insecure":false}})"}},
                    "cluster"));
  }
  auto warm = env.db.ListClusters(env.ctx);
  // SkipWithError does not leave the function: it makes the timed loop end at once, and the code
  // after the loop still runs. That is why the counter below tests warm again.
  if (!warm) state.SkipWithError(warm.error().message().c_str());
  for (auto _ : state) {
    auto list = env.db.ListClusters(env.ctx);
    benchmark::DoNotOptimize(list);
  }
  // Reports what was really listed, which can exceed the number of seeded secrets by the local
  // cluster.
  state.counters["clusters"] = static_cast<double>(warm ? warm->items.size() : 0);
}
BENCHMARK(BM_ListClusters)->Arg(1000)->Unit(benchmark::kMillisecond);

// `n` repositories without credentials and `n` templates, one per organisation.
void SeedRepositories(Env& env, int n) {
  for (int i = 0; i < n; ++i) {
    std::string org = "https://git.example.com/org" + std::to_string(i);
    env.Seed(Secret("repo-" + std::to_string(i), {{"url", org + "/repo.git"}}, "repository"));
    env.Seed(Secret("creds-" + std::to_string(i),
                    {{"url", org}, {"username", "u"}, {"password", "p"}}, "repo-creds"));
  }
}

void BM_RepositoryWithTemplateLookup(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  Env env;
  SeedRepositories(env, static_cast<int>(state.range(0)));
  // With an argument of 1000 this is org500. The templates for org5 and org50 are text prefixes of
  // the URL as well, so the lookup has to pick the longest match among several.
  std::string url = "https://git.example.com/org" + std::to_string(state.range(0) / 2) + "/repo";
  auto warm = env.db.GetRepository(env.ctx, url, "");
  // The seeded repositories have no credentials, so the user name "u" shows that a template was
  // applied.
  if (!warm || warm->username != "u") state.SkipWithError("lookup failed");
  for (auto _ : state) {
    auto repo = env.db.GetRepository(env.ctx, url, "");
    benchmark::DoNotOptimize(repo);
  }
}
BENCHMARK(BM_RepositoryWithTemplateLookup)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListRepositoriesEnriched(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  Env env;
  SeedRepositories(env, static_cast<int>(state.range(0)));
  auto warm = env.db.ListRepositories(env.ctx);
  // The size is tested before the first element is read; inherited_creds shows that its
  // credentials came from a template.
  if (!warm || warm->size() != static_cast<size_t>(state.range(0)) || !(*warm)[0].inherited_creds) {
    state.SkipWithError("listing failed");
  }
  for (auto _ : state) {
    auto list = env.db.ListRepositories(env.ctx);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListRepositoriesEnriched)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListTLSCertificates(benchmark::State& state) {
  log::SetLevel(log::Level::kError);
  Env env;
  // One certificate is generated and stored under every host name, which keeps key generation out
  // of the per-host setup.
  auto pair = tls::GenerateX509KeyPair({.hosts = {"git.example.com"}, .organization = "bench"});
  std::string pem = tls::EncodeX509KeyPairString(*pair).first;
  std::map<std::string, std::string> data;
  for (int i = 0; i < state.range(0); ++i) data["git" + std::to_string(i) + ".example.com"] = pem;
  env.Seed(ConfigMap(settings::kTLSCertsConfigMapName, data));
  // Limits the listing to TLS certificates; the empty host pattern selects every host. With one
  // PEM block per host, the item count must equal data.size().
  CertificateListSelector tls{.cert_type = "https"};
  auto warm = env.db.ListRepoCertificates(env.ctx, &tls);
  if (!warm || warm->items.size() != data.size()) state.SkipWithError("listing failed");
  for (auto _ : state) {
    auto list = env.db.ListRepoCertificates(env.ctx, &tls);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTLSCertificates)->Arg(1000)->Unit(benchmark::kMillisecond);

// Stored GnuPG keys, generated once with the real gpg. A `gpg` wrapper first in PATH counts the
// runs of each listing.
void BM_ListGPGKeys(benchmark::State& state) {
  namespace fs = std::filesystem;
  log::SetLevel(log::Level::kError);
  std::string dir = (fs::temp_directory_path() / "db-bench-gpg-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return state.SkipWithError("mkdtemp");
  // Built after mkdtemp, which replaces the XXXXXX inside dir in place.
  std::string home = dir + "/home", shim = dir + "/bin";
  fs::create_directories(home);
  fs::create_directories(shim);
  ::chmod(home.c_str(), 0700);
  {
    std::ofstream script(shim + "/gpg");
    // Adds one line to the runs file per call, then hands over to gpg by its absolute path; a
    // search through PATH would find this wrapper again. The enclosing block closes the file
    // before it is executed.
    script << "#!/bin/sh\necho x >> " << dir << "/runs\nexec /usr/bin/gpg \"$@\"\n";
  }
  fs::permissions(shim + "/gpg", fs::perms::owner_all);
  std::map<std::string, std::string> data;
  for (int i = 0; i < state.range(0); ++i) {
    std::string uid = "Key " + std::to_string(i) + " <k" + std::to_string(i) + "@example.com>";
    // Creates a signing key without passphrase, writes the first fingerprint listed for it to fp
    // and the armoured public key to key. PATH is still unchanged, so these calls are not counted
    // by the wrapper.
    std::string gen = "GNUPGHOME=" + home + " gpg --batch --passphrase '' --quick-gen-key '" + uid +
                      "' ed25519 sign never 2>/dev/null && GNUPGHOME=" + home +
                      " gpg --with-colons --list-keys '" + uid +
                      "' 2>/dev/null | awk -F: '/^fpr/{print $10; exit}' > " + dir +
                      "/fp && GNUPGHOME=" + home + " gpg -a --export '" + uid + "' > " + dir +
                      "/key";
    if (std::system(gen.c_str()) != 0) return state.SkipWithError("gpg key generation failed");
    std::string fp = *io::ReadFile(dir + "/fp");
    // The last 16 of the fingerprint's 40 hex digits (24 + 16 = 40) are the long key ID, used as
    // the config map key; the cut also drops the newline that awk printed.
    data[fp.substr(24, 16)] = *io::ReadFile(dir + "/key");
  }
  // Key generation starts an agent for this home directory, which would otherwise outlive the
  // setup.
  std::system(("GNUPGHOME=" + home + " gpgconf --kill gpg-agent").c_str());
  Env env;
  env.Seed(ConfigMap(settings::kGPGKeysConfigMapName, data));
  std::string path = shim + ":" + std::getenv("PATH");
  // From here on a gpg looked up through PATH is the wrapper, so this has to come before the first
  // listing.
  setenv("PATH", path.c_str(), 1);
  auto count_runs = [&] {
    // A missing file means that the wrapper has not run yet and counts as 0.
    auto runs = io::ReadFile(dir + "/runs");
    return runs ? std::count(runs->begin(), runs->end(), '\n') : 0;
  };
  auto warm = env.db.ListConfiguredGPGPublicKeys(env.ctx);
  if (!warm || warm->size() != data.size()) {
    state.SkipWithError(warm ? "wrong key count" : warm.error().message().c_str());
  }
  // Read before the timed loop, so the number covers exactly one listing.
  state.counters["gpg_runs_per_listing"] = static_cast<double>(count_runs());
  for (auto _ : state) {
    auto keys = env.db.ListConfiguredGPGPublicKeys(env.ctx);
    benchmark::DoNotOptimize(keys);
  }
  // The wrapper and its runs file live in dir, so it can go only after the last listing.
  fs::remove_all(dir);
}
// A fixed iteration count keeps the library from calling the function repeatedly to find a
// suitable one, which would generate the 100 keys anew each time.
BENCHMARK(BM_ListGPGKeys)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vuvedu::db
