/*
 * Runs client sets against a gRPC server from the test harness and reads each outcome from a
 * string. The server reports through the revision field whether a deadline reached it, and Resolve
 * turns a failure into text starting with "error: ", so a single string tells both how a call was
 * made and whether it worked.
 */
#include "reposerver/apiclient/clientset.h"

#include <gtest/gtest.h>

#include "test/grpcharness/harness.h"

namespace vuvedu::reposerver::apiclient {
namespace {

// gRPC's c-ares resolver keeps a few bytes until process exit, which the leak checker reports;
// name lookups of this test go through the system resolver instead.
const bool kNativeResolver = [] { return setenv("GRPC_DNS_RESOLVER", "native", 1) == 0; }();

// A repository server whose ResolveRevision answers whether the call had a deadline.
std::unique_ptr<grpcharness::Harness> StartServer(bool tls) {
  auto h = std::make_unique<grpcharness::Harness>(grpcharness::HarnessOptions{.tls = tls});
  h->registry().Unary(kResolveRevision, [](grpc::ServerCall& call, const ResolveRevisionRequest& r)
                                            -> errors::Result<ResolveRevisionResponse> {
    return ResolveRevisionResponse{
        .revision = call.context().Deadline() ? "deadline" : "no-deadline",
        .ambiguous_revision = r.ambiguous_revision};
  });
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void and this one
  // returns the harness.
  EXPECT_TRUE(h->Start());
  return h;
}

std::string Resolve(Clientset& set) {
  auto client = set.NewRepoServerClient();
  if (!client) return "error: " + client.error().message();
  auto& [closer, repo] = *client;
  auto resp = repo.Call(context::Background(), kResolveRevision,
                        ResolveRevisionRequest{.ambiguous_revision = "HEAD"});
  // Closed before the reply is examined so that the failure path releases the connection too.
  io::Close(*closer);
  if (!resp) return "error: " + resp.error().message();
  return resp->revision;
}

TEST(RepoServerClientset, TimeoutAndTLSSettings) {
  auto plain = StartServer(false);
  EXPECT_EQ(Resolve(*NewRepoServerClientset(plain->address(), 0, {.disable_tls = true})),
            "no-deadline");
  // Only the time-out differs from the call above, so the deadline the server sees comes from it.
  EXPECT_EQ(Resolve(*NewRepoServerClientset(plain->address(), 5, {.disable_tls = true})),
            "deadline");

  auto tls = StartServer(true);
  // Default settings mean TLS without verification, so the server's certificate is accepted with
  // no pool given.
  EXPECT_EQ(Resolve(*NewRepoServerClientset(tls->address(), 0, {})), "no-deadline");
  TLSConfiguration strict{
      .strict_validation = true,
      .certificates = {.certificates = tls::ParsePEMCertificates(tls->cert_pem())}};
  // Strict validation also matches the server's name, hence localhost instead of the harness
  // address.
  EXPECT_EQ(Resolve(*NewRepoServerClientset("localhost:" + std::to_string(tls->port()), 0, strict)),
            "no-deadline");
  // An empty pool holds no root that could vouch for the server, so the call must fail.
  TLSConfiguration untrusted{.strict_validation = true};
  EXPECT_TRUE(Resolve(*NewRepoServerClientset(tls->address(), 0, untrusted)).starts_with("error: "));
}

TEST(GetValuesFileSchemes, FromHelmOptions) {
  EXPECT_TRUE(GetValuesFileSchemes(ManifestRequest{}).empty());
  ManifestRequest req;
  req.helm_options = ::vuvedu::application::v1alpha1::HelmOptions{.values_file_schemes = {"https"}};
  EXPECT_EQ(GetValuesFileSchemes(req), std::vector<std::string>{"https"});
}

}  // namespace
}  // namespace vuvedu::reposerver::apiclient
