/*
 * Builds a GitHub API client for one App installation in two stages. Client first settles the
 * address and the installation id, asking the discovery when the id is 0. InstallationClient then
 * puts the authenticating transport on top of the base transport and the API client on top of
 * that.
 */
#include "applicationset/services/internal/github_app/github_app.h"

#include "platform/scm/scm.h"
#include "util/git/creds.h"

namespace vuvedu::applicationset::services::internal::github_app {
namespace {

namespace github = platform::github;

errors::Result<github::Client> InstallationClient(const vuvedu::github_app::Authentication& auth,
                                                  int64_t installation_id,
                                                  const std::string& address,
                                                  http::RoundTripperPtr http_client) {
  // An id of 0 has been through the discovery by now, so this refuses a negative configured id or
  // a discovered one below 1.
  if (installation_id < 1) return errors::Fail("installation ID is required for github");
  http::RoundTripperPtr base = http_client ? http_client : platform::scm::DefaultTransport();
  auto transport =
      github::InstallationTransport::New(base, auth.Id, installation_id, auth.PrivateKey);
  if (!transport) {
    return errors::Fail(
        errors::Wrap(transport.error(), "failed to create GitHub installation transport"));
  }
  if (address.empty()) return github::Client(*transport);
  // Works on a copy and drops every trailing slash, so an address ending in "/" or "//" gives the
  // same client as one without.
  std::string api = address;
  while (api.ends_with('/')) api.pop_back();
  auto client = github::Client::NewEnterpriseClient(*transport, api);
  if (!client) {
    return errors::Fail(errors::Wrap(client.error(), "failed to create GitHub enterprise client"));
  }
  // The token requests go to the same server as the API requests.
  std::string token_base = client->base_url();
  // Drops the last character, taken to be the slash that ends the client's base URL.
  token_base.pop_back();
  (*transport)->SetBaseURL(token_base);
  return client;
}

}  // namespace

errors::Result<platform::github::Client> Client(const context::Context& ctx,
                                                const vuvedu::github_app::Authentication& auth,
                                                const std::string& url,
                                                const std::string& organization,
                                                http::RoundTripperPtr http_client) {
  const std::string address = url.empty() ? auth.EnterpriseBaseURL : url;
  int64_t installation_id = auth.InstallationId;
  if (installation_id == 0) {
    // `http_client` is passed on without a move here because it is needed again below.
    auto found = git::DiscoverGitHubAppInstallationID(ctx, auth.Id, auth.PrivateKey, address,
                                                      organization, http_client);
    if (!found) return std::unexpected(found.error());
    installation_id = *found;
  }
  return InstallationClient(auth, installation_id, address, std::move(http_client));
}

}  // namespace vuvedu::applicationset::services::internal::github_app
