/*
 * Tests storing, finding, listing and removing repository certificates through VornDB, on top of
 * the two config maps that CertEnv seeds. SSH host keys end up as lines of one known-hosts text,
 * while HTTPS certificates are kept by host in the second map, so a request with both kinds
 * touches both maps. SSHKey and PEM make fresh, real material for the requests. The tests check
 * the returned items as well as the stored text, and the last one asks the API server directly
 * after two instances have written at once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "util/cert/cert.h"
#include "util/db/test_fixture.h"
#include "util/io/io.h"
#include "util/tls/tls.h"

namespace vuvedu::db {
namespace {

using testing::ConfigMap;
using testing::Env;

// A real SSH public key (type and Base64), made by ssh-keygen in a private folder.
std::pair<std::string, std::string> SSHKey() {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the X characters in place, so from the next line on dir holds the path of
  // the new folder.
  std::string dir = (fs::temp_directory_path() / "db-cert-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C c -f " + dir + "/k";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string pub = *io::ReadFile(dir + "/k.pub");
  fs::remove_all(dir);
  // The file reads "type key comment", for example "ssh-ed25519 AAAA... c". Cutting at the first
  // space gives the type, and cutting the rest at its first space drops the comment.
  std::string type = pub.substr(0, pub.find(' '));
  std::string rest = pub.substr(pub.find(' ') + 1);
  return {type, rest.substr(0, rest.find(' '))};
}

// Every call generates a new key pair, so a test that needs the same certificate twice has to keep
// the returned string.
std::string PEM(const std::string& host) {
  auto pair = tls::GenerateX509KeyPair({.hosts = {host}, .organization = "test"});
  EXPECT_TRUE(pair);
  return tls::EncodeX509KeyPairString(*pair).first;
}

struct CertEnv : Env {
  CertEnv() {
    Seed(ConfigMap(settings::kSSHKnownHostsConfigMapName, {{"ssh_known_hosts", ""}}));
    Seed(ConfigMap(settings::kTLSCertsConfigMapName, {}));
  }
  // Reads through this instance's settings manager. The concurrency test asks the API server
  // instead, because there a second instance writes too.
  std::string KnownHosts() {
    return settings.GetConfigMapByName(settings::kSSHKnownHostsConfigMapName)
        ->data["ssh_known_hosts"];
  }
};

TEST(CertificateStorage, CreateListRemove) {
  CertEnv env;
  auto [type, key] = SSHKey();
  std::string pem = PEM("git.example.com");
  RepositoryCertificateList req;
  // Brackets with a port are the known_hosts form for a host on a port other than 22. They are
  // part of the name, so this host and the plain one below are different entries.
  req.items = {{.server_name = "[git.example.com]:2222",
                .cert_type = "ssh",
                .cert_sub_type = type,
                .cert_data = key},
               {.server_name = "git.example.com", .cert_type = "https", .cert_data = pem + pem}};
  auto created = env.db.CreateRepoCertificate(env.ctx, req, false);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->items.size(), 3u);  // one SSH key, two PEM blocks
  std::string fp = created->items[0].cert_info;
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits per Base64 character that makes 43
  // characters without padding.
  EXPECT_EQ(fp.size(), 43u);  // no "SHA256:" in a creation result
  EXPECT_EQ(env.KnownHosts(), "[git.example.com]:2222 " + type + " " + key + "\n");

  // The same again changes nothing; other data without upsert is refused.
  auto again = env.db.CreateRepoCertificate(env.ctx, req, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->items.empty());
  // The second key has the same type as the first, so host and subtype match a stored entry and
  // the key data alone differs.
  auto [type2, key2] = SSHKey();
  req.items[0].cert_data = key2;
  auto refused = env.db.CreateRepoCertificate(env.ctx, req, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "key for '[git.example.com]:2222' (subtype: '" + type +
                                           "') already exists, and upsert was not specified");

  // One stored host key by its exact host; nothing for other hosts and other types.
  auto one = env.db.GetRepoCertificate(env.ctx, "ssh", "[git.example.com]:2222");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(*one);
  EXPECT_TRUE(**one == (RepositoryCertificate{.server_name = "[git.example.com]:2222",
                                              .cert_type = "ssh",
                                              .cert_sub_type = type,
                                              .cert_data = key}))
      << (*one)->cert_sub_type << " " << (*one)->cert_info;
  for (auto [cert_type, host] : {std::pair{"ssh", "git.example.com"},
                                 {"https", "git.example.com"},
                                 {"tls", "[git.example.com]:2222"}}) {
    // A miss is a success that holds no value, so the result and the optional are checked
    // separately. The https case names a host that does have stored certificates and still finds
    // nothing.
    auto missing = env.db.GetRepoCertificate(env.ctx, cert_type, host);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing) << cert_type << " " << host;
  }

  // A null selector lists everything. The index checks below rely on SSH entries coming before TLS
  // ones.
  auto all = env.db.ListRepoCertificates(env.ctx, nullptr);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->items.size(), 3u);
  EXPECT_EQ(all->items[0].cert_type, "ssh");
  EXPECT_EQ(all->items[0].cert_info, "SHA256:" + fp);
  EXPECT_EQ(all->items[1].cert_type, "https");
  EXPECT_EQ(all->items[1].cert_sub_type, "rsa");
  EXPECT_NE(all->items[1].cert_info.find("O=test"), std::string::npos);

  // The brackets in the pattern have to match literally, not as a glob character class, or the SSH
  // entry would not be found.
  CertificateListSelector bracketed{.host_name_pattern = "[git.example.com]:*"};
  auto ssh_only = env.db.ListRepoCertificates(env.ctx, &bracketed);
  ASSERT_TRUE(ssh_only);
  EXPECT_EQ(ssh_only->items.size(), 1u);
  // As a filter, "tls" selects the two certificates created as "https". As a type to create, it is
  // refused below.
  CertificateListSelector tls{.cert_type = "tls"};
  EXPECT_EQ(env.db.ListRepoCertificates(env.ctx, &tls)->items.size(), 2u);

  RepositoryCertificateList bad_type;
  bad_type.items = {{.server_name = "x", .cert_type = "tls", .cert_data = pem}};
  auto unknown = env.db.CreateRepoCertificate(env.ctx, bad_type, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown certificate type: tls");

  auto none = env.db.RemoveRepoCertificates(env.ctx, {.host_name_pattern = "nothing*"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  // Both PEM blocks of the host go together, which leaves the SSH entry as the one item in the
  // final listing.
  auto removed = env.db.RemoveRepoCertificates(env.ctx, {.cert_type = "https"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->items.size(), 2u);
  EXPECT_EQ(env.db.ListRepoCertificates(env.ctx, nullptr)->items.size(), 1u);
}

// A known_hosts record is host, key type and key separated by spaces on one line. A line break in
// any of these fields would start another record, and a space in the host would shift the fields
// after it, so such requests must fail as a whole.
TEST(CertificateStorage, KnownHostsEntryIsExactlyOneLine) {
  CertEnv env;
  auto [type, key] = SSHKey();
  struct Case {
    const char* name;
    RepositoryCertificate cert;
  };
  std::vector<Case> cases = {
      {"line break after an IPv6 host",
       {.server_name = "fe80::1\n@cert-authority * " + type + " " + key,
        .cert_type = "ssh",
        .cert_sub_type = type,
        .cert_data = key}},
      {"text around an IPv6 address",
       {.server_name = "x fe80::1", .cert_type = "ssh", .cert_sub_type = type, .cert_data = key}},
      {"line break in the key type",
       {.server_name = "h",
        .cert_type = "ssh",
        .cert_sub_type = type + "\n@cert-authority *",
        .cert_data = key}},
      {"line break in the key",
       {.server_name = "h",
        .cert_type = "ssh",
        .cert_sub_type = type,
        .cert_data = key + "\n@cert-authority * " + type + " " + key}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepositoryCertificateList req;
    req.items = {c.cert};
    // Upsert is on, so a refusal cannot come from a clash with an existing entry.
    auto got = env.db.CreateRepoCertificate(env.ctx, req, true);
    EXPECT_FALSE(got);
  }
  // All cases share one environment, so this single check shows that none of them wrote anything.
  EXPECT_EQ(env.KnownHosts(), "");
  // An IPv6 address alone is a valid host.
  RepositoryCertificateList ok;
  ok.items = {
      {.server_name = "fe80::1", .cert_type = "ssh", .cert_sub_type = type, .cert_data = key}};
  ASSERT_TRUE(env.db.CreateRepoCertificate(env.ctx, ok, false));
  EXPECT_EQ(env.KnownHosts(), "fe80::1 " + type + " " + key + "\n");
}

// Two storage instances (two processes, each with its own caches) add and remove at the same
// time: every certificate one of them reported stored is in the config maps, as the API server
// holds them, and every one reported removed is gone.
TEST(CertificateStorage, ConcurrentWritersLoseNothing) {
  CertEnv env;
  // The second instance has its own settings manager and shares just the API server with the
  // first, so neither sees the other's writes through common memory.
  settings::SettingsManager other_settings{env.ctx, env.server.Client(), testing::kNs};
  VornDB other{testing::kNs, other_settings, env.server.Client()};
  auto [type, key] = SSHKey();
  const std::string pem = PEM("git.example.com");
  constexpr int kEach = 12;
  // The letter keeps the hosts of the two writers apart, as in "a0.example.com" and
  // "b0.example.com". They compete for the config maps but never for the same entry.
  auto host = [](char who, int i) {
    return std::string(1, who) + std::to_string(i) + ".example.com";
  };
  auto add = [&](VornDB& db, char who) {
    for (int i = 0; i < kEach; ++i) {
      RepositoryCertificateList req;
      req.items = {{.server_name = host(who, i),
                    .cert_type = "ssh",
                    .cert_sub_type = type,
                    .cert_data = key},
                   {.server_name = host(who, i), .cert_type = "https", .cert_data = pem}};
      auto created = db.CreateRepoCertificate(env.ctx, req, false);
      // A failed ASSERT leaves only this lambda, so the comparison of the stored hosts still runs.
      // It also requires the lambda to return void.
      ASSERT_TRUE(created) << created.error().message();
      EXPECT_EQ(created->items.size(), 2u);
    }
  };
  auto remove = [&](VornDB& db, char who) {
    for (int i = 0; i < kEach; ++i) {
      // Without a wildcard the pattern names one host: "a1.example.com" does not take
      // "a10.example.com" with it. The two items are its SSH key and its certificate.
      auto removed = db.RemoveRepoCertificates(env.ctx, {.host_name_pattern = host(who, i)});
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(removed->items.size(), 2u);
    }
  };
  // What the API server holds: the hosts of the known-hosts lines, and the TLS entries.
  auto stored = [&] {
    std::set<std::string> ssh, tls;
    nlohmann::json known = env.server.api().Get("v1", "ConfigMap", testing::kNs,
                                                settings::kSSHKnownHostsConfigMapName);
    std::istringstream lines(known["data"].value("ssh_known_hosts", ""));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ssh.insert(line.substr(0, line.find(' ')));
    }
    nlohmann::json certs =
        env.server.api().Get("v1", "ConfigMap", testing::kNs, settings::kTLSCertsConfigMapName);
    // The data field may be absent once the last entry is gone, and an empty object then gives an
    // empty set.
    const nlohmann::json data = certs.value("data", nlohmann::json::object());
    for (const auto& [k, v] : data.items()) tls.insert(k);
    return std::pair{ssh, tls};
  };

  {
    // A jthread joins in its destructor, so the end of this block waits for both writers before
    // the stored state is read.
    std::jthread a([&] { add(env.db, 'a'); });
    std::jthread b([&] { add(other, 'b'); });
  }
  auto [ssh, tls] = stored();
  std::set<std::string> all;
  for (char who : {'a', 'b'}) {
    for (int i = 0; i < kEach; ++i) all.insert(host(who, i));
  }
  EXPECT_EQ(ssh, all);
  EXPECT_EQ(tls, all);

  {
    std::jthread a([&] { remove(env.db, 'a'); });
    std::jthread b([&] { remove(other, 'b'); });
  }
  auto [ssh_left, tls_left] = stored();
  EXPECT_TRUE(ssh_left.empty()) << ssh_left.size();
  EXPECT_TRUE(tls_left.empty()) << tls_left.size();
}

}  // namespace
}  // namespace vuvedu::db
