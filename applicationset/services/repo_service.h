// The repository file service of the Git generator: directories and files of one repository at
// one revision, read through the repository server with the credentials the service's storage
// holds for that repository.
//
//   std::shared_ptr<services::Repos> repos = ...;   // made per generation request
//   auto paths = repos->GetDirectories(ctx, "https://git.example.com/apps.git", "main",
//                                      "default", /*no_revision_cache=*/false,
//                                      /*verify_commit=*/false);
//
// The application set service makes one for every create (dry run) and generate request and
// hands it to the generator registry (applicationset/generators/registry.h); a registry built
// without one answers every Git entry with an error.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::applicationset::services {

class Repos {
 public:
  virtual ~Repos() = default;

  // The directory paths of the repository at `revision` (relative to its root).
  virtual errors::Result<std::vector<std::string>> GetDirectories(
      const context::Context& ctx, const std::string& repo_url, const std::string& revision,
      const std::string& project, bool no_revision_cache, bool verify_commit) = 0;

  // The files matching `pattern`: path to content.
  virtual errors::Result<std::map<std::string, std::string>> GetFiles(
      const context::Context& ctx, const std::string& repo_url, const std::string& revision,
      const std::string& project, const std::string& pattern, bool no_revision_cache,
      bool verify_commit) = 0;
};

}  // namespace vuvedu::applicationset::services
