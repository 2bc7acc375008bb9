// The SCM configuration: what the SCM provider and pull request generators may reach. The
// application set service builds one per generation request from its options and hands it to
// the registry (registry.h).
//
//   auto config = generators::NewSCMConfig(opts.scm_root_ca_path, opts.allowed_scm_providers,
//                                          opts.enable_scm_providers,
//                                          opts.enable_github_api_metrics,
//                                          github_app::NewAuthCredentials(*opts.db),
//                                          /*token_ref_strict_mode=*/true);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/github_app/github_app.h"

namespace vuvedu::applicationset::generators {

struct SCMConfig {
  // A file of extra root CA certificates for hosting services (may be empty).
  std::string scm_root_ca_path;
  // The hosting-service API addresses generators may use; empty allows any.
  std::vector<std::string> allowed_scm_providers;
  // Off: both generators refuse to run ("scm providers are disabled").
  bool enable_scm_providers = false;
  // GitHub requests pass through the metrics-recording transport.
  bool enable_github_api_metrics = false;
  // Looks up GitHub App credentials by secret name (may be null: App sections then fail).
  std::shared_ptr<const github_app::Credentials> GitHubApps;
  // A secret named by a token reference must be labelled as SCM credentials.
  bool token_ref_strict_mode = false;
};

inline SCMConfig NewSCMConfig(std::string scm_root_ca_path,
                              std::vector<std::string> allowed_scm_providers,
                              bool enable_scm_providers, bool enable_github_api_metrics,
                              std::shared_ptr<const github_app::Credentials> github_apps,
                              bool token_ref_strict_mode) {
  return SCMConfig{.scm_root_ca_path = std::move(scm_root_ca_path),
                   .allowed_scm_providers = std::move(allowed_scm_providers),
                   .enable_scm_providers = enable_scm_providers,
                   .enable_github_api_metrics = enable_github_api_metrics,
                   .GitHubApps = std::move(github_apps),
                   .token_ref_strict_mode = token_ref_strict_mode};
}

}  // namespace vuvedu::applicationset::generators
