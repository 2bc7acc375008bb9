// The repository file service of the Git generator: directories and files of one repository at
// one revision, read through the repository server with the credentials the service's storage
// holds for that repository.
//
//   std::shared_ptr<services::Repos> repos = ...;   // made per generation request
//   auto paths = repos->GetDirectories(ctx, "https://git.example.com/apps.git", "main",
//                                      "default", /*no_revision_cache=*/false,
//                                      /*verify_commit=*/false);
//
// The application set service makes one for every create (dry run) and generate request
// (NewVuveDUService) and hands it to the generator registry (applicationset/generators/
// registry.h); a registry built without one answers every Git entry with an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {
struct Repository;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::reposerver::apiclient {
class Clientset;
}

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

// The stored repository record for a URL and project, with credentials (VornDB::GetRepository).
using RepositoryLookup = std::function<errors::Result<application::v1alpha1::Repository>(
    const context::Context& ctx, const std::string& url, const std::string& project)>;

// The service over the storage `db` (looked up through VornDB::GetRepository; must outlive the
// service) and the repository server `clientset`. Every call opens a client of its own through
// the client set, sends the one request and closes it again (a failure to close is only
// logged). Errors: "error in GetRepository: %w"; "error initialising new repo server client: %w"
// and "error retrieving Git Directories: %w" (directories); "error initializing new repo server
// client: %w" and "error retrieving Git files: %w" (files).
std::shared_ptr<Repos> NewVuveDUService(db::VornDB* db, bool submodule_enabled,
                                        std::shared_ptr<reposerver::apiclient::Clientset> clientset,
                                        bool new_file_globbing_enabled);

// As NewVuveDUService, with the repository records from `lookup`.
std::shared_ptr<Repos> NewVuveDUServiceWithLookup(
    RepositoryLookup lookup, bool submodule_enabled,
    std::shared_ptr<reposerver::apiclient::Clientset> clientset, bool new_file_globbing_enabled);

}  // namespace vuvedu::applicationset::services
