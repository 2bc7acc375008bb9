/*
 * Runs the certificate service against a seeded test database and a real policy enforcer. The
 * fixture wires the two together, and each call gets a context carrying the claims of the subject
 * it acts for. One test follows certificates from creation through listing to removal; the other
 * checks that every method asks for its own action.
 */
#include "server/certificate/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/db/test_fixture.h"
#include "util/rbac/claims.h"
#include "util/rbac/enforcer.h"
#include "util/rbac/rbac.h"
#include "util/session/session.h"
#include "util/tls/tls.h"

namespace vuvedu::server::certificate {
namespace {

using ::testing::StartsWith;

constexpr char kSSHKey[] = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// Member order matters: `claims` and `service` take pointers to members declared above them, and
// destruction in reverse order lets them go first.
struct Fixture {
  Fixture() {
    env.Seed(
        db::testing::ConfigMap(settings::kSSHKnownHostsConfigMapName, {{"ssh_known_hosts", ""}}));
    env.Seed(db::testing::ConfigMap(settings::kTLSCertsConfigMapName, {}));
    // "admin" may do everything with certificates, "reader" may only get them, and a subject
    // without a line, such as "nobody", has no rights here.
    EXPECT_TRUE(
        enf->SetUserPolicy("p, admin, certificates, *, *, allow\n"
                           "p, reader, certificates, get, *, allow\n"));
    enf->SetClaimsEnforcerFunc(claims->Func());
  }
  // Derives a new context for each call, so one fixture can act as several subjects.
  context::Context As(const std::string& sub) const {
    return context::WithValue(env.ctx, session::kClaimsKey,
                              nlohmann::json{{"sub", sub}, {"iss", "vuvedu"}});
  }

  db::testing::Env env;
  std::shared_ptr<rbac::Enforcer> enf =
      rbac::NewEnforcer(nullptr, db::testing::kNs, rbac::kConfigMapName);
  std::shared_ptr<rbac::RBACPolicyEnforcer> claims =
      rbac::NewRBACPolicyEnforcer(enf.get(), nullptr);
  Server service{&env.db, enf.get()};
};

// Generates a new key pair each time, so two calls for the same host give different certificates.
// The upsert check depends on that.
std::string PEM(const std::string& host) {
  auto pair = tls::GenerateX509KeyPair({.hosts = {host}, .organization = "test"});
  EXPECT_TRUE(pair);
  return tls::EncodeX509KeyPairString(*pair).first;
}

TEST(CertificateService, CreateListDelete) {
  Fixture f;
  v1alpha1::RepositoryCertificateList certs;
  certs.items = {{.server_name = "git.example.com",
                  .cert_type = "ssh",
                  .cert_sub_type = "ssh-ed25519",
                  .cert_data = kSSHKey},
                 {.server_name = "helm.example.com",
                  .cert_type = "https",
                  .cert_data = PEM("helm.example.com")}};
  auto created = f.service.CreateCertificate(f.As("admin"), {.certificates = certs});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->items.size(), 2u);
  // A different certificate for a stored server is refused unless the request asks for an
  // upsert.
  v1alpha1::RepositoryCertificateList renewed;
  renewed.items = {certs.items[1]};
  renewed.items[0].cert_data = PEM("helm.example.com");
  // The same request is sent twice, and only the `upsert` flag decides between refusal and
  // replacement.
  EXPECT_FALSE(f.service.CreateCertificate(f.As("admin"), {.certificates = renewed}));
  EXPECT_TRUE(
      f.service.CreateCertificate(f.As("admin"), {.certificates = renewed, .upsert = true}));

  auto all = f.service.ListCertificates(f.As("reader"), {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->items.size(), 2u);
  // The indexes rely on SSH entries being listed before TLS ones.
  EXPECT_EQ(all->items[0].cert_type, "ssh");
  EXPECT_EQ(all->items[1].server_name, "helm.example.com");
  auto tls = f.service.ListCertificates(f.As("reader"), {.cert_type = "https"});
  ASSERT_TRUE(tls);
  ASSERT_EQ(tls->items.size(), 1u);

  // A pattern that matches nothing is a success with an empty list, not an error.
  auto none = f.service.DeleteCertificate(f.As("admin"), {.host_name_pattern = "nowhere.*"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->items.empty());
  auto removed = f.service.DeleteCertificate(f.As("admin"), {.host_name_pattern = "git.*"});
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->items.size(), 1u);
  EXPECT_EQ(removed->items[0].server_name, "git.example.com");
  EXPECT_EQ(f.service.ListCertificates(f.As("admin"), {})->items.size(), 1u);
}

TEST(CertificateService, EveryMethodChecksItsAction) {
  Fixture f;
  auto list = f.service.ListCertificates(f.As("nobody"), {});
  auto create = f.service.CreateCertificate(f.As("reader"), {});
  auto remove = f.service.DeleteCertificate(f.As("reader"), {});
  for (const auto& [err, action] :
       {std::pair{list.error(), "get"}, {create.error(), "create"}, {remove.error(), "delete"}}) {
    EXPECT_EQ(errors::CodeOf(err), errors::Code::kPermissionDenied);
    // The message lists resource, action and object, so the empty object shows as nothing between
    // two commas: "certificates, get, , ".
    EXPECT_THAT(err.message(),
                StartsWith(std::string("permission denied: certificates, ") + action + ", , "));
  }
}

}  // namespace
}  // namespace vuvedu::server::certificate
