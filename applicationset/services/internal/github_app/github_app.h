// A GitHub client that authenticates as an installation of a GitHub App, for the GitHub SCM
// provider and pull request service.
//
//   auto client = internal::github_app::Client(ctx, auth, section.api, section.organization,
//                                              metrics_client);   // metrics_client may be null
//   auto repos = client->ListOrgRepos(ctx, "acme", {.per_page = 100, .page = 1});
//
// The address is `url`, else the App's enterprise base URL, else the public API. With an
// installation id of 0 the installation is found by organisation (util/git's
// DiscoverGitHubAppInstallationID, cached process-wide for 60 minutes). Both the installation's
// token requests and the API requests go through `http_client` when one is given.
#pragma once

#include <string>

#include "platform/github/github.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/github_app/github_app.h"
#include "util/http/http.h"

namespace vuvedu::applicationset::services::internal::github_app {

// Errors: the discovery's own; "installation ID is required for github"; "failed to create
// GitHub installation transport: %w" (a private key that does not parse); "failed to create
// GitHub enterprise client: %w".
errors::Result<platform::github::Client> Client(const context::Context& ctx,
                                                const vuvedu::github_app::Authentication& auth,
                                                const std::string& url,
                                                const std::string& organization,
                                                http::RoundTripperPtr http_client);

}  // namespace vuvedu::applicationset::services::internal::github_app
