/*
 * Stores repositories and credential templates as Kubernetes secrets, one secret per record, and
 * reads them back. The conversion functions map a record to the secret's string data and back, and
 * the backend methods find a secret, edit its data, write it and then resync, so that later reads
 * see the change. Repositories are found by scanning for an equal normalised URL and project.
 * Templates go through a TemplateIndex, loaded anew for each lookup, which offers a longest prefix
 * match for reading and an exact match for editing. The kNotFound code steers control between
 * methods, so it has to reach the callers unchanged.
 */
#include "util/db/repository_secrets.h"

#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

using I = VornDB::Internals;

// Carries kNotFound, the code on which the repository methods branch to turn a missing secret into
// a bare repository, a create or a plain false. The URL is redacted because a URL can carry
// credentials in its user part.
errors::Error NotFoundRepo(const std::string& url) {
  return errors::Error(errors::Code::kNotFound,
                       gofmt::Sprintf("repository %q not found", http::RedactURL(url)));
}
// The same signal for templates: it leads to a create in UpdateRepoCreds and to false in
// RepoCredsExists.
errors::Error NotFoundCreds(const std::string& url) {
  return errors::Error(errors::Code::kNotFound,
                       gofmt::Sprintf("repository credentials %q not found", http::RedactURL(url)));
}

// An absent key reads as an empty string, so callers cannot tell it from a key that is stored
// empty.
std::string Get(const SecretData& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? std::string() : it->second;
}

}  // namespace

// --- Conversions ------------------------------------------------------------------------------

void RepositoryToSecret(const Repository& r, json& secret) {
  // Starts from the data already in the secret, because the helpers need to know which keys exist
  // and because keys not listed below should survive an update. Clearing a stored password writes
  // an empty value, while a bearer token that was never set gets no key.
  SecretData d = DecodeData(secret);
  UpdateSecretString(d, "name", r.name);
  UpdateSecretString(d, "project", r.project);
  UpdateSecretString(d, "url", r.repo);
  UpdateSecretString(d, "username", r.username);
  UpdateSecretString(d, "password", r.password);
  UpdateSecretString(d, "bearerToken", r.bearer_token);
  UpdateSecretString(d, "sshPrivateKey", r.ssh_private_key);
  UpdateSecretBool(d, "enableOCI", r.enable_oci);
  UpdateSecretBool(d, "insecureOCIForceHttp", r.insecure_oci_force_http);
  UpdateSecretString(d, "tlsClientCertData", r.tls_client_cert_data);
  UpdateSecretString(d, "tlsClientCertKey", r.tls_client_cert_key);
  UpdateSecretString(d, "type", r.type);
  UpdateSecretString(d, "githubAppPrivateKey", r.github_app_private_key);
  UpdateSecretInt(d, "githubAppID", r.github_app_id);
  UpdateSecretInt(d, "githubAppInstallationID", r.github_app_installation_id);
  UpdateSecretString(d, "githubAppEnterpriseBaseUrl", r.github_app_enterprise_base_url);
  UpdateSecretBool(d, "insecureIgnoreHostKey", r.insecure_ignore_host_key);
  UpdateSecretBool(d, "insecure", r.insecure);
  UpdateSecretBool(d, "enableLfs", r.enable_lfs);
  UpdateSecretString(d, "proxy", r.proxy);
  UpdateSecretString(d, "noProxy", r.no_proxy);
  UpdateSecretString(d, "gcpServiceAccountKey", r.gcp_service_account_key);
  UpdateSecretBool(d, "forceHttpBasicAuth", r.force_http_basic_auth);
  UpdateSecretBool(d, "useAzureWorkloadIdentity", r.use_azure_workload_identity);
  UpdateSecretInt(d, "depth", r.depth);
  // The connection state and the inherited_creds flag have no key above, so they are not saved
  // with the secret.
  EncodeData(d, secret);
}

Converted<Repository> SecretToRepository(const json& secret) {
  // String fields need no parsing and are read first, so they are filled in even when a later
  // value is malformed. The record is returned together with the status, and the caller decides
  // whether a partial one is of use.
  SecretData d = DecodeData(secret);
  Converted<Repository> out;
  Repository& r = out.record;
  r.name = Get(d, "name");
  r.repo = Get(d, "url");
  r.username = Get(d, "username");
  r.password = Get(d, "password");
  r.bearer_token = Get(d, "bearerToken");
  r.ssh_private_key = Get(d, "sshPrivateKey");
  r.tls_client_cert_data = Get(d, "tlsClientCertData");
  r.tls_client_cert_key = Get(d, "tlsClientCertKey");
  r.type = Get(d, "type");
  r.github_app_private_key = Get(d, "githubAppPrivateKey");
  r.github_app_enterprise_base_url = Get(d, "githubAppEnterpriseBaseUrl");
  r.proxy = Get(d, "proxy");
  r.no_proxy = Get(d, "noProxy");
  r.project = Get(d, "project");
  r.gcp_service_account_key = Get(d, "gcpServiceAccountKey");
  // Keeps the first error: once status has failed, later calls return at once and leave their
  // fields at the defaults. With insecure stored as "maybe", insecureIgnoreHostKey has already
  // been read, insecure fails, and everything from enableLfs to depth is left alone.
  auto read_bool = [&](const char* key, bool& field) {
    if (!out.status) return;
    auto v = BoolOrFalse(d, key);
    if (v)
      field = *v;
    else
      out.status = errors::Fail(v.error());
  };
  // Shares status with read_bool, so a malformed number also stops the booleans that follow it.
  auto read_int = [&](const char* key, int64_t& field) {
    if (!out.status) return;
    auto v = IntOrZero(d, key);
    if (v)
      field = *v;
    else
      out.status = errors::Fail(v.error());
  };
  // The order of these calls decides which error is reported when several values are malformed,
  // and which fields a failed record still holds.
  read_bool("insecureIgnoreHostKey", r.insecure_ignore_host_key);
  read_bool("insecure", r.insecure);
  read_bool("enableLfs", r.enable_lfs);
  read_bool("enableOCI", r.enable_oci);
  read_bool("insecureOCIForceHttp", r.insecure_oci_force_http);
  read_int("githubAppID", r.github_app_id);
  read_int("githubAppInstallationID", r.github_app_installation_id);
  read_bool("forceHttpBasicAuth", r.force_http_basic_auth);
  read_bool("useAzureWorkloadIdentity", r.use_azure_workload_identity);
  read_int("depth", r.depth);
  return out;
}

void RepoCredsToSecret(const RepoCreds& c, json& secret) {
  // Merges into the existing data in the same way as RepositoryToSecret. Templates have no name,
  // project, depth, insecure, insecureIgnoreHostKey or enableLfs field, so such keys are not
  // touched if a secret has them.
  SecretData d = DecodeData(secret);
  UpdateSecretString(d, "url", c.url);
  UpdateSecretString(d, "username", c.username);
  UpdateSecretString(d, "password", c.password);
  UpdateSecretString(d, "bearerToken", c.bearer_token);
  UpdateSecretString(d, "sshPrivateKey", c.ssh_private_key);
  UpdateSecretBool(d, "enableOCI", c.enable_oci);
  UpdateSecretBool(d, "insecureOCIForceHttp", c.insecure_oci_force_http);
  UpdateSecretString(d, "tlsClientCertData", c.tls_client_cert_data);
  UpdateSecretString(d, "tlsClientCertKey", c.tls_client_cert_key);
  UpdateSecretString(d, "type", c.type);
  UpdateSecretString(d, "githubAppPrivateKey", c.github_app_private_key);
  UpdateSecretInt(d, "githubAppID", c.github_app_id);
  UpdateSecretInt(d, "githubAppInstallationID", c.github_app_installation_id);
  UpdateSecretString(d, "githubAppEnterpriseBaseUrl", c.github_app_enterprise_base_url);
  UpdateSecretString(d, "gcpServiceAccountKey", c.gcp_service_account_key);
  UpdateSecretString(d, "proxy", c.proxy);
  UpdateSecretString(d, "noProxy", c.no_proxy);
  UpdateSecretBool(d, "forceHttpBasicAuth", c.force_http_basic_auth);
  UpdateSecretBool(d, "useAzureWorkloadIdentity", c.use_azure_workload_identity);
  EncodeData(d, secret);
}

Converted<RepoCreds> SecretToRepoCreds(const json& secret) {
  // Strings first, then the values that need parsing, as in SecretToRepository. GetRepoCreds hands
  // a partial record on together with its error, while the other callers here return the error
  // alone.
  SecretData d = DecodeData(secret);
  Converted<RepoCreds> out;
  RepoCreds& c = out.record;
  c.url = Get(d, "url");
  c.username = Get(d, "username");
  c.password = Get(d, "password");
  c.bearer_token = Get(d, "bearerToken");
  c.ssh_private_key = Get(d, "sshPrivateKey");
  c.tls_client_cert_data = Get(d, "tlsClientCertData");
  c.tls_client_cert_key = Get(d, "tlsClientCertKey");
  c.type = Get(d, "type");
  c.github_app_private_key = Get(d, "githubAppPrivateKey");
  c.github_app_enterprise_base_url = Get(d, "githubAppEnterpriseBaseUrl");
  c.gcp_service_account_key = Get(d, "gcpServiceAccountKey");
  c.proxy = Get(d, "proxy");
  c.no_proxy = Get(d, "noProxy");
  // The first failure stops the later reads: a malformed enableOCI leaves the five values after it
  // at their defaults.
  auto read_bool = [&](const char* key, bool& field) {
    if (!out.status) return;
    auto v = BoolOrFalse(d, key);
    if (v)
      field = *v;
    else
      out.status = errors::Fail(v.error());
  };
  auto read_int = [&](const char* key, int64_t& field) {
    if (!out.status) return;
    auto v = IntOrZero(d, key);
    if (v)
      field = *v;
    else
      out.status = errors::Fail(v.error());
  };
  read_bool("enableOCI", c.enable_oci);
  read_bool("insecureOCIForceHttp", c.insecure_oci_force_http);
  read_int("githubAppID", c.github_app_id);
  read_int("githubAppInstallationID", c.github_app_installation_id);
  read_bool("forceHttpBasicAuth", c.force_http_basic_auth);
  read_bool("useAzureWorkloadIdentity", c.use_azure_workload_identity);
  return out;
}

// --- Template matching ------------------------------------------------------------------------

errors::Result<TemplateIndex> TemplateIndex::Load(const VornDB& db, const std::string& type) {
  // Builds the lookup table in one pass over the secrets of the given type. The index takes over
  // the list and its entries refer to it by position, so secrets_ must not be reordered or
  // shortened once by_url_ is filled.
  auto secrets = I::ListSecretsByType(db, type);
  if (!secrets) return errors::Fail(secrets.error());
  TemplateIndex index;
  index.secrets_ = std::move(*secrets);
  index.by_url_.reserve(index.secrets_.size());
  for (size_t i = 0; i < index.secrets_.size(); ++i) {
    std::string url = git::NormalizeGitURL(DecodeData(*index.secrets_[i])["url"]);
    // A secret whose URL normalises to nothing gets no entry and cannot be found through the
    // index.
    if (url.empty()) continue;
    auto [it, inserted] = index.by_url_.try_emplace(std::move(url), Entry{i});
    if (!inserted) it->second.duplicated = true;
  }
  return index;
}

const json* TemplateIndex::Hit(const Entry& e, std::string_view url) const {
  // Warning here rather than in Load limits the message to duplicates that a lookup really hits.
  // The pointer returned refers to an object held through secrets_, so callers must copy or
  // convert it while the index is alive.
  if (e.duplicated) log::Warnf("Found multiple credentials for repoURL: %s", http::RedactURL(url));
  return secrets_[e.index].get();
}

const json* TemplateIndex::Best(std::string_view repo_url) const {
  if (by_url_.empty()) return nullptr;
  std::string normal = git::NormalizeGitURL(repo_url);
  // Longest first: every prefix of the repository URL that names a template.
  for (size_t len = normal.size(); len > 0; --len) {
    auto it = by_url_.find(normal.substr(0, len));
    if (it != by_url_.end() && TemplateServes(it->first, normal)) return Hit(it->second, repo_url);
  }
  return nullptr;
}

const json* TemplateIndex::Exact(std::string_view url) const {
  // Without a prefix walk, an update or delete that goes through here cannot reach a broader
  // template. Spellings that normalise to the same URL still address the same one.
  std::string normal = git::NormalizeGitURL(url);
  if (normal.empty()) return nullptr;
  auto it = by_url_.find(normal);
  return it == by_url_.end() ? nullptr : Hit(it->second, url);
}

// --- Repositories -----------------------------------------------------------------------------

errors::Result<json> RepositoryBackend::GetRepositorySecret(const std::string& url,
                                                            const std::string& project,
                                                            bool fallback) {
  // Scans the secrets of this type and prefers an exact project match, which ends the search at
  // once. With fallback, a secret without a project is remembered and used if no exact match turns
  // up. GetRepository asks for that, while update and delete do not, so a request for one project
  // cannot change or remove the shared secret.
  auto secrets = I::ListSecretsByType(db_, SecretType());
  if (!secrets)
    return errors::Fail(errors::Wrap(secrets.error(), "failed to list repository secrets"));
  std::string normal = git::NormalizeGitURL(url);
  // A URL that does not normalise is compared as written, and the stored URL below is treated
  // alike, so such a repository can still be found under the same spelling.
  if (normal.empty()) normal = url;
  const json* found = nullptr;
  for (const auto& s : *secrets) {
    SecretData d = DecodeData(*s);
    std::string other = git::NormalizeGitURL(d["url"]);
    if (other.empty()) other = d["url"];
    // An empty URL matches nothing. Without the first test it would equal the URL of a secret that
    // has none.
    if (normal.empty() || other != normal) continue;
    // A missing project key reads as empty, so a request without a project matches a secret
    // without one exactly, with or without fallback.
    if (d["project"] == project) {
      // An earlier secret without a project gives way to the exact match, and the log tells that
      // there were two candidates.
      if (found != nullptr)
        log::Warnf("Found multiple credentials for repoURL: %s", http::RedactURL(url));
      return *s;
    }
    if (fallback && d["project"].empty()) {
      if (found != nullptr)
        log::Warnf("Found multiple credentials for repoURL: %s", http::RedactURL(url));
      // A later secret without a project replaces an earlier one, so the last in listing order is
      // used. For templates it is the first.
      found = s.get();
    }
  }
  // The result is a copy, which callers can edit without changing the listed object.
  if (found != nullptr) return *found;
  return errors::Fail(NotFoundRepo(url));
}

errors::Result<Repository> RepositoryBackend::CreateRepository(const context::Context& ctx,
                                                               const Repository& r) {
  // URL and project determine the name, so storing the same repository twice collides on it, and
  // the create call itself detects the duplicate. The write variant has its own prefix, which lets
  // read and write records for one URL exist side by side.
  std::string name = RepoURLToSecretName(write_ ? "repo-write" : "repo", r.repo, r.project);
  json secret = NewSecret(name, db_.Namespace());
  RepositoryToSecret(r, secret);
  AddSecretMetadata(secret, SecretType());
  auto created = I::CreateSecret(db_, ctx, secret);
  if (!created) {
    if (!kube::IsAlreadyExists(created.error())) return errors::Fail(created.error());
    // The name is taken, and the secret that holds it decides which error the user gets.
    auto existing = I::Settings(db_).GetSecretObject(name);
    if (!existing) {
      return errors::Fail(errors::Error(errors::Code::kInternal, existing.error().message()));
    }
    // The presence of the label is enough, whatever its value. Without it the name belongs to a
    // secret that is not marked as managed here, so the message asks the user to repair or delete
    // that secret.
    if (StringMapField(**existing, "labels").contains(kSecretTypeLabel)) {
      return errors::Fail(
          errors::Error(errors::Code::kAlreadyExists,
                        gofmt::Sprintf("repository %q already exists", http::RedactURL(r.repo))));
    }
    return errors::Fail(errors::Error(
        errors::Code::kInvalidArgument,
        gofmt::Sprintf("secret %q doesn't have the proper %q label: please fix the secret or "
                       "delete it",
                       name, kSecretTypeLabel)));
  }
  // Lets a read that follows this call find the new secret. An error from this step comes after
  // the secret has been written.
  if (auto st = I::Resync(db_); !st) return errors::Fail(st.error());
  return r;
}

errors::Result<Repository> RepositoryBackend::GetRepository(const context::Context& ctx,
                                                            const std::string& url,
                                                            const std::string& project) {
  auto secret = GetRepositorySecret(url, project, true);
  if (!secret) {
    // An unknown URL is not an error: the caller gets a repository with just the URL set.
    // RepositoryExists tells the two cases apart.
    if (errors::CodeOf(secret.error()) == errors::Code::kNotFound) return Repository{.repo = url};
    return errors::Fail(secret.error());
  }
  auto converted = SecretToRepository(*secret);
  // A partial record is not handed out here, unlike in ListRepositories.
  if (!converted.status) return errors::Fail(converted.status.error());
  return std::move(converted.record);
}

errors::Result<std::vector<Repository>> RepositoryBackend::ListRepositories(
    const context::Context& ctx, const std::string* type) {
  auto secrets = I::ListSecretsByType(db_, SecretType());
  if (!secrets) return errors::Fail(secrets.error());
  std::vector<Repository> out;
  out.reserve(secrets->size());
  for (const auto& s : *secrets) {
    auto converted = SecretToRepository(*s);
    // A malformed secret stays in the list with the fields read so far, so one bad entry does not
    // make the rest unavailable. The record gets a general message, and the parse error goes to
    // the log with the secret's name.
    if (!converted.status) {
      converted.record.connection_state = {
          .status = std::string(application::v1alpha1::kConnectionStatusFailed),
          .message = "Configuration error - please check the server logs",
          .modified_at = std::chrono::system_clock::now()};
      log::Warnf("Error while parsing repository secret '%s': %v", kube::NameOf(*s),
                 converted.status.error().message());
    }
    // The type is a string field and therefore set on failed records too, so the filter works for
    // them as well. A null type keeps all records.
    if (type != nullptr && converted.record.type != *type) continue;
    out.push_back(std::move(converted.record));
  }
  return out;
}

// Overwrites the secret for this URL and project, or creates it when there is none. An update for
// project p beside a secret without a project thus creates a second secret and leaves the shared
// one alone. A secret that is found keeps its name, whatever that is.
errors::Result<Repository> RepositoryBackend::UpdateRepository(const context::Context& ctx,
                                                               const Repository& r) {
  auto secret = GetRepositorySecret(r.repo, r.project, false);
  if (!secret) {
    if (errors::CodeOf(secret.error()) == errors::Code::kNotFound) return CreateRepository(ctx, r);
    return errors::Fail(secret.error());
  }
  RepositoryToSecret(r, *secret);
  AddSecretMetadata(*secret, SecretType());
  auto updated = I::UpdateSecret(db_, ctx, *secret);
  if (!updated) return errors::Fail(updated.error());
  if (auto st = I::Resync(db_); !st) return errors::Fail(st.error());
  return r;
}

errors::Status RepositoryBackend::DeleteRepository(const context::Context& ctx,
                                                   const std::string& url,
                                                   const std::string& project) {
  // Without fallback, deleting under a project that has no secret of its own reports kNotFound,
  // even if a shared secret serves that project for reads.
  auto secret = GetRepositorySecret(url, project, false);
  if (!secret) return errors::Fail(secret.error());
  if (auto st = I::DeleteSecret(db_, ctx, *secret); !st) return st;
  return I::Resync(db_);
}

errors::Result<bool> RepositoryBackend::RepositoryExists(const context::Context& ctx,
                                                         const std::string& url,
                                                         const std::string& project,
                                                         bool fallback) {
  auto secret = GetRepositorySecret(url, project, fallback);
  if (secret) return true;
  // Only a missing secret becomes false. Other failures stay errors, so a failed listing is not
  // mistaken for an absent repository.
  if (errors::CodeOf(secret.error()) == errors::Code::kNotFound) return false;
  return errors::Fail(errors::Wrap(secret.error(), "failed to get repository secret for \"{}\"",
                                   http::RedactURL(url)));
}

// --- Templates --------------------------------------------------------------------------------

errors::Result<json> RepositoryBackend::GetExactRepoCredsSecret(const std::string& url) {
  auto index = TemplateIndex::Load(db_, CredsSecretType());
  if (!index) return errors::Fail(index.error());
  const json* found = index->Exact(url);
  if (found == nullptr) return errors::Fail(NotFoundCreds(url));
  // Copies the secret out, because the index that holds it ends with this function.
  return *found;
}

errors::Result<RepoCreds> RepositoryBackend::CreateRepoCreds(const context::Context& ctx,
                                                             const RepoCreds& c) {
  // Templates have no project, so the name depends on the URL alone.
  std::string name = RepoURLToSecretName(write_ ? "creds-write" : "creds", c.url, "");
  json secret = NewSecret(name, db_.Namespace());
  RepoCredsToSecret(c, secret);
  AddSecretMetadata(secret, CredsSecretType());
  auto created = I::CreateSecret(db_, ctx, secret);
  if (!created) {
    if (kube::IsAlreadyExists(created.error())) {
      return errors::Fail(errors::Error(
          errors::Code::kAlreadyExists,
          gofmt::Sprintf("repository credentials %q already exists", http::RedactURL(c.url))));
    }
    return errors::Fail(created.error());
  }
  if (auto st = I::Resync(db_); !st) return errors::Fail(st.error());
  return c;
}

// The pair has four outcomes: an error alone when the listing fails, nothing at all when no
// template matches, a partial record with an error when a value is malformed, and a record alone
// on success. Callers must look at the error even when a record is present.
RepositoryBackend::CredsLookup RepositoryBackend::GetRepoCreds(const context::Context& ctx,
                                                               const std::string& url) {
  auto index = TemplateIndex::Load(db_, CredsSecretType());
  if (!index) return {std::nullopt, index.error()};
  const json* found = index->Best(url);
  if (found == nullptr) return {};
  auto converted = SecretToRepoCreds(*found);
  if (!converted.status) return {std::move(converted.record), converted.status.error()};
  return {std::move(converted.record), std::nullopt};
}

errors::Result<std::vector<std::string>> RepositoryBackend::ListRepoCreds(
    const context::Context& ctx) {
  auto secrets = I::ListSecretsByType(db_, CredsSecretType());
  if (!secrets) return errors::Fail(secrets.error());
  std::vector<std::string> out;
  out.reserve(secrets->size());
  // Gives the URLs as stored, not normalised. A secret without a URL adds an empty string, and
  // duplicates are all listed.
  for (const auto& s : *secrets) out.push_back(DecodeData(*s)["url"]);
  return out;
}

// Updates the template at exactly this URL or creates it, so a nested URL gets its own template
// instead of changing its parent.
errors::Result<RepoCreds> RepositoryBackend::UpdateRepoCreds(const context::Context& ctx,
                                                             const RepoCreds& c) {
  auto secret = GetExactRepoCredsSecret(c.url);
  if (!secret) {
    if (errors::CodeOf(secret.error()) == errors::Code::kNotFound) return CreateRepoCreds(ctx, c);
    return errors::Fail(secret.error());
  }
  RepoCredsToSecret(c, *secret);
  AddSecretMetadata(*secret, CredsSecretType());
  auto updated = I::UpdateSecret(db_, ctx, *secret);
  if (!updated) return errors::Fail(updated.error());
  // The returned record is decoded from the secret that the update call gave back, whereas
  // UpdateRepository returns its argument. It can therefore hold values that were not in c.
  auto converted = SecretToRepoCreds(*updated);
  if (!converted.status) return errors::Fail(converted.status.error());
  if (auto st = I::Resync(db_); !st) return errors::Fail(st.error());
  return std::move(converted.record);
}

errors::Status RepositoryBackend::DeleteRepoCreds(const context::Context& ctx,
                                                  const std::string& url) {
  // An exact match is required, and a missing template is reported as kNotFound rather than passed
  // over.
  auto secret = GetExactRepoCredsSecret(url);
  if (!secret) return errors::Fail(secret.error());
  if (auto st = I::DeleteSecret(db_, ctx, *secret); !st) return st;
  return I::Resync(db_);
}

errors::Result<bool> RepositoryBackend::RepoCredsExists(const context::Context& ctx,
                                                        const std::string& url) {
  // Asks for a template at this very URL. False does not mean that the URL is without credentials,
  // since a broader template may still serve it through GetRepoCreds.
  auto secret = GetExactRepoCredsSecret(url);
  if (secret) return true;
  if (errors::CodeOf(secret.error()) == errors::Code::kNotFound) return false;
  return errors::Fail(secret.error());
}

errors::Result<std::vector<RepoCreds>> RepositoryBackend::GetAllReposCredsOfType(
    const context::Context& ctx, const std::string& type) {
  auto secrets = I::ListSecretsByType(db_, kSecretTypeRepoCreds);
  if (!secrets) return errors::Fail(secrets.error());
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<RepoCreds> out;
  for (const auto& s : *secrets) {
    // Only the stored type is lowered, so the argument must be in lower case already: a stored
    // "Helm" matches "helm", but nothing matches "Helm". The test comes before conversion, so a
    // malformed secret of another type does no harm, while one of the requested type fails the
    // whole call.
    if (lower(DecodeData(*s)["type"]) != type) continue;
    auto converted = SecretToRepoCreds(*s);
    if (!converted.status) return errors::Fail(converted.status.error());
    out.push_back(std::move(converted.record));
  }
  return out;
}

}  // namespace vuvedu::db
