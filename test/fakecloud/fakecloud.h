// Loopback fakes of the cloud services that hand out tokens, served over HTTPS with a
// certificate authority made at test time:
//   - GitHub: the REST API of one GitHub App (app, installations in pages, installation access
//     tokens, users), checking the app's JSON Web Tokens against its key, and the repository
//     calls (an organisation, its repositories with topics, branches, one branch, contents,
//     pull requests with labels), paged by Link headers, with rate-limit headers, open to anonymous
//     callers and to the personal and installation tokens it knows;
//   - TokenService: a Google OAuth 2.0 token endpoint (service-account assertions, checked
//     against the key) and the Microsoft identity platform's token endpoint for workload
//     identity (client assertions).
//
//   auto ca = fakecloud::TestCA::Make();                 // CA + a certificate for 127.0.0.1
//   fakecloud::GitHub github(*ca, {.app_id = 7, .private_key_pem = key,
//                                  .installations = {{11, "Acme"}}});
//   ASSERT_TRUE(github.Start());
//   github.api_url();                                   // "https://127.0.0.1:<port>/api/v3"
//   auto transport = ca->Transport();                   // trusts the test CA only
//   github.Stats().token_requests;                      // what the clients asked for
//
// Each fake answers one request per connection and keeps counts of what it served. A test
// that needs a misbehaving service sets `override_response`: when it returns a response text,
// that is sent instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test/loopback/server.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::fakecloud {

// A certificate authority and a server certificate it signed for 127.0.0.1 and localhost.
struct TestCA {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  static errors::Result<TestCA> Make();
  // A libcurl transport that trusts this authority (and nothing else).
  http::RoundTripperPtr Transport() const;
};

// Returns a whole HTTP response to send instead of the fake's own, or nullopt.
using Override = std::function<std::optional<std::string>(const loopback::Request&)>;

// A fresh 2048-bit RSA private key, PKCS #8 PEM.
std::string NewRSAKeyPEM();

// Whether `jwt` is an RS256 token signed by `private_key_pem`'s key; its claims when it is.
std::optional<std::string> VerifyRS256(std::string_view jwt, std::string_view private_key_pem);

class GitHub {
 public:
  struct Installation {
    int64_t id = 0;
    std::string login;  // account login, as GitHub spells it
  };
  struct Branch {
    std::string name;
    std::string sha;
  };
  struct Repo {
    int64_t id = 0;
    std::string name;
    std::string default_branch = "main";
    std::vector<std::string> topics;
    std::vector<Branch> branches;
    // Paths of files at every branch; their folders exist too.
    std::vector<std::string> files;
    // Clone URLs; empty ones are made up from the fake's address.
    std::string clone_url;
    std::string ssh_url;
  };
  struct PullRequest {
    int64_t number = 0;
    std::string title;
    std::string head_ref;
    std::string head_sha;
    std::string base_ref;
    std::string user;
    std::vector<std::string> labels;
  };
  // One request as it came: method, path with query, Authorization header ("" without).
  struct Recorded {
    std::string method;
    std::string target;
    std::string authorization;
  };
  struct Options {
    int64_t app_id = 0;
    std::string private_key_pem;  // the app's key: tokens must verify against it
    std::string slug = "vuvedu-app";
    int64_t bot_user_id = 41898282;
    std::vector<Installation> installations;
    // Lifetime of the installation tokens handed out.
    std::chrono::seconds token_lifetime{3600};
    // API path prefix ("/api/v3" as an enterprise server has it).
    std::string path_prefix = "/api/v3";
    // Repositories by organisation login, and pull requests by "owner/repo".
    std::map<std::string, std::vector<Repo>> orgs;
    std::map<std::string, std::vector<PullRequest>> pulls;
    // Tokens accepted on repository calls besides the installation tokens handed out.
    std::vector<std::string> personal_tokens;
    // Every repository call answers with these rate-limit headers ("X-RateLimit-*"); the
    // remaining count goes down by one per call.
    int64_t rate_limit = 5000;
  };
  struct Stats {
    int app_requests = 0;
    int list_requests = 0;
    std::vector<int> pages;  // page numbers listed, in order
    int token_requests = 0;
    int user_requests = 0;
    std::string last_user_path;
    // Every request, in order.
    std::vector<Recorded> requests;
  };

  GitHub(const TestCA& ca, Options options);
  errors::Status Start();
  // "https://127.0.0.1:<port><path prefix>".
  std::string api_url() const;
  // The installation tokens handed out, in order ("ghs_<installation>_<n>").
  std::vector<std::string> tokens() const;
  Stats GetStats() const;
  void set_override(Override o);

 private:
  void Handle(const loopback::Request& req, loopback::Conn& conn);
  std::string Serve(const loopback::Request& req);
  std::optional<std::string> ServeRepos(const loopback::Request& req, std::string_view path);

  Options options_;
  loopback::Server server_;
  mutable std::mutex mu_;
  Stats stats_;
  std::vector<std::string> tokens_;
  Override override_;
  int64_t calls_ = 0;
};

class TokenService {
 public:
  struct Options {
    // Google: the service account's key; assertions must verify against it.
    std::string google_private_key_pem;
    std::string google_client_email;
    // Azure: the tenant, client and federated token a request must carry.
    std::string azure_tenant = "tenant-1";
    std::string azure_client_id;
    std::string azure_federated_token;
    // "expires_in" of the tokens handed out.
    int64_t expires_in = 3600;
  };
  struct Stats {
    int google_requests = 0;
    int azure_requests = 0;
    std::string last_scope;
  };

  TokenService(const TestCA& ca, Options options);
  errors::Status Start();
  // "https://127.0.0.1:<port>/token".
  std::string google_token_url() const;
  // "https://127.0.0.1:<port>/" (requests go to <host>/<tenant>/oauth2/v2.0/token).
  std::string authority_host() const;
  // Tokens handed out, in order ("ya29.<n>" for Google, "eyAzure.<n>" for Azure).
  std::vector<std::string> tokens() const;
  Stats GetStats() const;
  void set_override(Override o);
  void set_expires_in(int64_t seconds);

 private:
  std::string Serve(const loopback::Request& req);

  Options options_;
  loopback::Server server_;
  mutable std::mutex mu_;
  Stats stats_;
  std::vector<std::string> tokens_;
  Override override_;
};

// A JSON error response.
std::string ErrorResponse(int status, std::string_view json_body);

}  // namespace vuvedu::fakecloud
