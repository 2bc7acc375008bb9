// Repository and credential-template secrets: their conversion and the backend that finds and
// writes them, for the read family and the write family. Internal to the storage component.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/db/internal.h"
#include "util/git/url.h"

namespace vuvedu::db {

// A record read from a secret, with the first malformed boolean or integer (the fields read
// before it are filled).
template <typename T>
struct Converted {
  T record;
  errors::Status status;
};

void RepositoryToSecret(const Repository& repo, json& secret);
Converted<Repository> SecretToRepository(const json& secret);
void RepoCredsToSecret(const RepoCreds& creds, json& secret);
Converted<RepoCreds> SecretToRepoCreds(const json& secret);

using git::TemplateServes;

// The template secrets of one family, listed and normalised once, for many lookups.
class TemplateIndex {
 public:
  static errors::Result<TemplateIndex> Load(const VornDB& db, const std::string& type);
  // The template with the longest URL serving `repo_url`, or null.
  const json* Best(std::string_view repo_url) const;
  // The template stored under the same normalised URL, or null.
  const json* Exact(std::string_view url) const;
  size_t size() const { return secrets_.size(); }

 private:
  std::vector<settings::SettingsManager::SecretObject> secrets_;
  struct Entry {
    size_t index;
    bool duplicated = false;
  };
  std::unordered_map<std::string, Entry> by_url_;  // normalised URL -> first in listing order
  const json* Hit(const Entry& e, std::string_view url) const;
};

class RepositoryBackend {
 public:
  RepositoryBackend(VornDB& db, bool write) : db_(db), write_(write) {}

  const char* SecretType() const {
    return write_ ? kSecretTypeRepositoryWrite : kSecretTypeRepository;
  }
  const char* CredsSecretType() const {
    return write_ ? kSecretTypeRepoWriteCreds : kSecretTypeRepoCreds;
  }

  errors::Result<Repository> CreateRepository(const context::Context& ctx, const Repository& r);
  errors::Result<Repository> GetRepository(const context::Context& ctx, const std::string& url,
                                           const std::string& project);
  errors::Result<std::vector<Repository>> ListRepositories(const context::Context& ctx,
                                                           const std::string* type);
  errors::Result<Repository> UpdateRepository(const context::Context& ctx, const Repository& r);
  errors::Status DeleteRepository(const context::Context& ctx, const std::string& url,
                                  const std::string& project);
  errors::Result<bool> RepositoryExists(const context::Context& ctx, const std::string& url,
                                        const std::string& project, bool fallback);

  errors::Result<RepoCreds> CreateRepoCreds(const context::Context& ctx, const RepoCreds& c);
  // The best template for a repository URL; none on NotFound. A conversion failure comes with
  // the partly read template.
  struct CredsLookup {
    std::optional<RepoCreds> creds;
    std::optional<errors::Error> err;
  };
  CredsLookup GetRepoCreds(const context::Context& ctx, const std::string& url);
  errors::Result<std::vector<std::string>> ListRepoCreds(const context::Context& ctx);
  // Update, delete and existence address the template with exactly that normalised URL.
  errors::Result<RepoCreds> UpdateRepoCreds(const context::Context& ctx, const RepoCreds& c);
  errors::Status DeleteRepoCreds(const context::Context& ctx, const std::string& url);
  errors::Result<bool> RepoCredsExists(const context::Context& ctx, const std::string& url);
  errors::Result<std::vector<RepoCreds>> GetAllReposCredsOfType(const context::Context& ctx,
                                                                const std::string& type);

 private:
  errors::Result<json> GetRepositorySecret(const std::string& url, const std::string& project,
                                           bool fallback);
  errors::Result<json> GetExactRepoCredsSecret(const std::string& url);

  VornDB& db_;
  bool write_;
};

}  // namespace vuvedu::db
