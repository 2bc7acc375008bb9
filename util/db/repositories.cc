/*
 * Creates, reads, lists, updates and deletes repositories and the credential templates that serve
 * them. The public methods build a RepositoryBackend, whose flag picks the read side (false) or
 * the write side (true), and pair the backend call with existence checks and error wrapping.
 * Repositories that carry no credentials of their own are then filled from a matching template:
 * single reads look one up by URL, while listings load an index of templates once and reuse it.
 * The project listings and the lookup by secret name go around the backend and convert secrets
 * from the settings manager directly.
 */
#include "util/db/repository_secrets.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/log/log.h"

namespace vuvedu::db {
namespace {

// Attaches a code to the message, so callers can tell a clash or a missing record from other
// failures without comparing text.
errors::Error Status(errors::Code code, std::string message) {
  return errors::Error(code, std::move(message));
}

// Fills a repository without credentials from the template that serves its URL.
void Enrich(Repository& repo, const TemplateIndex& templates, std::optional<errors::Error>& err) {
  // A repository's own credentials win: the templates are not even searched, and `inherited_creds`
  // is left alone.
  if (repo.HasCredentials()) {
    log::Debugf("%s has credentials", http::RedactURL(repo.repo));
    return;
  }
  const json* found = templates.Best(repo.repo);
  // Having no matching template is normal: the repository stays without credentials and `err`
  // stays unset.
  if (found == nullptr) return;
  auto converted = SecretToRepoCreds(*found);
  if (!converted.status) {
    // Failure is reported only through `err`, as the function returns nothing; the repository has
    // not been touched at this point.
    err = errors::Wrap(converted.status.error(), "failed to get repository credentials for \"{}\"",
                       http::RedactURL(repo.repo));
    return;
  }
  repo.CopyCredentialsFrom(&converted.record);
  // Marks the credentials as coming from a template, so that they can be told apart from ones
  // stored with the repository itself.
  repo.inherited_creds = true;
}

}  // namespace

// Credential enrichment through the family's best-template lookup.
static errors::Status EnrichOne(VornDB& db, const context::Context& ctx, Repository& repo,
                                bool write) {
  if (repo.HasCredentials()) {
    log::Debugf("%s has credentials", http::RedactURL(repo.repo));
    return {};
  }
  // The side of the template lookup follows the repository's side: a write repository gets write
  // credentials, a read one gets read credentials.
  auto creds = write ? db.GetWriteRepositoryCredentials(ctx, repo.repo)
                     : db.GetRepositoryCredentials(ctx, repo.repo);
  // Two layers are tested in turn. A failed Result means the lookup went wrong; a good Result
  // holding an empty optional means no template serves the URL, which leaves the repository
  // unchanged and still returns success.
  if (!creds) {
    return errors::Fail(errors::Wrap(creds.error(),
                                     "failed to get repository credentials for \"{}\"",
                                     http::RedactURL(repo.repo)));
  }
  if (*creds) {
    // The first star opens the Result, the second the optional, and the ampersand gives the
    // pointer that the copy takes.
    repo.CopyCredentialsFrom(&**creds);
    repo.inherited_creds = true;
  }
  return {};
}

errors::Result<Repository> VornDB::CreateRepository(const context::Context& ctx,
                                                    const Repository& r) {
  RepositoryBackend backend(*this, false);
  // The create, update and delete paths for repositories pass false as the last argument, whereas
  // the read lookups in this file pass true. Keep that difference when copying one of these calls.
  auto exists = backend.RepositoryExists(ctx, r.repo, r.project, false);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) {
    // Repository URLs can embed a user name and password, so each message here that quotes a URL
    // passes it through RedactURL first. New messages must do the same.
    return errors::Fail(
        Status(errors::Code::kAlreadyExists,
               gofmt::Sprintf("repository %q already exists", http::RedactURL(r.repo))));
  }
  return backend.CreateRepository(ctx, r);
}

// Differs from CreateRepository only in the backend flag. The clash message is the same for both
// sides, so the text does not tell a caller which one was hit.
errors::Result<Repository> VornDB::CreateWriteRepository(const context::Context& ctx,
                                                         const Repository& r) {
  RepositoryBackend backend(*this, true);
  auto exists = backend.RepositoryExists(ctx, r.repo, r.project, false);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) {
    return errors::Fail(
        Status(errors::Code::kAlreadyExists,
               gofmt::Sprintf("repository %q already exists", http::RedactURL(r.repo))));
  }
  return backend.CreateRepository(ctx, r);
}

errors::Result<Repository> VornDB::GetRepository(const context::Context& ctx,
                                                 const std::string& url,
                                                 const std::string& project) {
  RepositoryBackend backend(*this, false);
  // The lookup sits in a lambda so that its separate failure exits share the one outer wrap below.
  // A failed existence check, for instance, carries both the "unable to check" text and the
  // "unable to get repository" text.
  auto lookup = [&]() -> errors::Result<Repository> {
    auto exists = backend.RepositoryExists(ctx, url, project, true);
    if (!exists) {
      return errors::Fail(errors::Wrap(
          exists.error(), "unable to check if repository \"{}\" exists from secrets backend",
          http::RedactURL(url)));
    }
    // An unknown URL is not an error: the caller gets a record with just the URL set, which may
    // still pick up template credentials below. Success therefore does not prove that the
    // repository is configured; RepositoryExists answers that.
    if (!*exists) return Repository{.repo = url};
    auto repo = backend.GetRepository(ctx, url, project);
    if (!repo) {
      return errors::Fail(errors::Wrap(repo.error(),
                                       "unable to get repository \"{}\" from secrets backend",
                                       http::RedactURL(url)));
    }
    return repo;
  };
  auto repo = lookup();
  if (!repo)
    return errors::Fail(
        errors::Wrap(repo.error(), "unable to get repository \"{}\"", http::RedactURL(url)));
  // Runs after the lookup because it depends on whether the record found has credentials of its
  // own.
  if (auto st = EnrichOne(*this, ctx, *repo, false); !st) {
    // The repository read so far is of no use to a caller that gets an error back.
    return errors::Fail(errors::Wrap(st.error(),
                                     "unable to enrich repository \"{}\" info with credentials",
                                     http::RedactURL(url)));
  }
  return repo;
}

errors::Result<Repository> VornDB::GetWriteRepository(const context::Context& ctx,
                                                      const std::string& url,
                                                      const std::string& project) {
  RepositoryBackend backend(*this, true);
  // Unlike GetRepository, there is no existence check first and no bare record made up here for an
  // unknown URL; the backend's answer decides.
  auto repo = backend.GetRepository(ctx, url, project);
  if (!repo) {
    return errors::Fail(
        errors::Wrap(repo.error(), "unable to get write repository \"{}\"", http::RedactURL(url)));
  }
  if (auto st = EnrichOne(*this, ctx, *repo, true); !st) {
    return errors::Fail(
        errors::Wrap(st.error(), "unable to enrich write repository \"{}\" info with credentials",
                     http::RedactURL(url)));
  }
  return repo;
}

// The Result has to be tested before its value. A repository that does not exist gives a
// successful Result holding false, so `if (result)` alone is true for it; callers need `*result`
// as well.
errors::Result<bool> VornDB::RepositoryExists(const context::Context& ctx, const std::string& url,
                                              const std::string& project) {
  return RepositoryBackend(*this, false).RepositoryExists(ctx, url, project, true);
}

// Gives the same two-layer answer as RepositoryExists, for the write side.
errors::Result<bool> VornDB::WriteRepositoryExists(const context::Context& ctx,
                                                   const std::string& url,
                                                   const std::string& project) {
  return RepositoryBackend(*this, true).RepositoryExists(ctx, url, project, true);
}

namespace {

// A listing enriched from the read templates, each URL normalised once.
errors::Result<std::vector<Repository>> ListEnriched(VornDB& db, const context::Context& ctx,
                                                     bool write, const std::string* type) {
  // A null `type` asks for no type filter. The Helm and OCI listings pass the address of a local
  // string, which lives until this call returns.
  auto repos = RepositoryBackend(db, write).ListRepositories(ctx, type);
  if (!repos) return errors::Fail(repos.error());
  // Loaded once ahead of the loop rather than per repository. This happens even when the list is
  // empty or every repository has credentials, so a load failure fails those listings too.
  auto templates = TemplateIndex::Load(db, kSecretTypeRepoCreds);
  if (!templates) {
    return errors::Fail(errors::Wrap(templates.error(), "failed to get repository credentials"));
  }
  for (auto& repo : *repos) {
    // Starts empty for each repository, because Enrich sets it only on failure.
    std::optional<errors::Error> err;
    Enrich(repo, *templates, err);
    // One repository whose template cannot be converted fails the whole listing; no partial list
    // is returned.
    if (err) return errors::Fail(*err);
  }
  return repos;
}

}  // namespace

errors::Result<std::vector<Repository>> VornDB::ListRepositories(const context::Context& ctx) {
  return ListEnriched(*this, ctx, false, nullptr);
}

errors::Result<std::vector<Repository>> VornDB::ListWriteRepositories(const context::Context& ctx) {
  return ListEnriched(*this, ctx, true, nullptr);
}

// Lists the read side with its type filter and then filters again, so the result depends on both
// passes.
errors::Result<std::vector<Repository>> VornDB::ListHelmRepositories(const context::Context& ctx) {
  const std::string type = "helm";
  auto repos = ListEnriched(*this, ctx, false, &type);
  if (!repos) return errors::Fail(errors::Wrap(repos.error(), "failed to list Helm repositories"));
  std::vector<Repository> out;
  for (auto& r : *repos) {
    // A Helm repository without a name is left out: type "helm" with name "stable" is kept, type
    // "helm" with an empty name is dropped. The type comparison is exact, letter case included.
    if (r.type == type && !r.name.empty()) out.push_back(std::move(r));
  }
  return out;
}

errors::Result<std::vector<Repository>> VornDB::ListOCIRepositories(const context::Context& ctx) {
  const std::string type = "oci";
  auto repos = ListEnriched(*this, ctx, false, &type);
  if (!repos) return errors::Fail(errors::Wrap(repos.error(), "failed to list OCI repositories"));
  std::vector<Repository> out;
  for (auto& r : *repos) {
    // Only the type counts here; unlike in the Helm listing, an OCI repository with an empty name
    // is kept.
    if (r.type == type) out.push_back(std::move(r));
  }
  return out;
}

namespace {

// Converts the secrets that the settings manager's index holds for one project. There is no
// enrichment on this path, so a repository without credentials of its own is returned without
// them, even where ListRepositories would have filled them from a template.
errors::Result<std::vector<Repository>> ProjectRepositories(settings::SettingsManager& settings,
                                                            const char* index,
                                                            const std::string& project) {
  auto secrets = settings.SecretObjectsByIndex(index, project);
  if (!secrets) return errors::Fail(secrets.error());
  std::vector<Repository> out;
  for (const auto& s : *secrets) {
    auto converted = SecretToRepository(*s);
    // A single secret that cannot be converted fails the call, and the records collected so far
    // are dropped.
    if (!converted.status) return errors::Fail(converted.status.error());
    out.push_back(std::move(converted.record));
  }
  return out;
}

}  // namespace

errors::Result<std::vector<Repository>> VornDB::GetProjectRepositories(const std::string& project) {
  return ProjectRepositories(*settings_, settings::kByProjectRepoIndex, project);
}

// Uses the write index; everything else matches GetProjectRepositories, including the lack of
// template credentials.
errors::Result<std::vector<Repository>> VornDB::GetProjectWriteRepositories(
    const std::string& project) {
  return ProjectRepositories(*settings_, settings::kByProjectRepoWriteIndex, project);
}

namespace {

// Shared by the read and write updates. The record is looked up by the URL and project inside `r`;
// there is no argument for a previous pair, so a caller that changed either one is asking for a
// different record.
errors::Result<Repository> UpdateRepo(VornDB& db, const context::Context& ctx, const Repository& r,
                                      bool write) {
  RepositoryBackend backend(db, write);
  auto exists = backend.RepositoryExists(ctx, r.repo, r.project, false);
  if (!exists) return errors::Fail(exists.error());
  // Checked first so that a missing record gives kNotFound with a readable message instead of
  // whatever the backend would report.
  if (!*exists) {
    return errors::Fail(Status(errors::Code::kNotFound,
                               gofmt::Sprintf("repo '%s' not found", http::RedactURL(r.repo))));
  }
  return backend.UpdateRepository(ctx, r);
}

// Shared by the read and write deletes. Deleting a repository that is not there is a kNotFound
// error, not a quiet success, so callers that want a repeatable delete must accept that code.
errors::Status DeleteRepo(VornDB& db, const context::Context& ctx, const std::string& url,
                          const std::string& project, bool write) {
  RepositoryBackend backend(db, write);
  auto exists = backend.RepositoryExists(ctx, url, project, false);
  if (!exists) return errors::Fail(exists.error());
  if (!*exists) {
    return errors::Fail(Status(errors::Code::kNotFound,
                               gofmt::Sprintf("repo '%s' not found", http::RedactURL(url))));
  }
  return backend.DeleteRepository(ctx, url, project);
}

// Both strings are used as formats with exactly one argument, the redacted URL, so each must keep
// a single %s.
const char* CredsNotFound(bool write) {
  return write ? "write repository credentials '%s' not found"
               : "repository credentials '%s' not found";
}

}  // namespace

errors::Result<Repository> VornDB::UpdateRepository(const context::Context& ctx,
                                                    const Repository& r) {
  return UpdateRepo(*this, ctx, r, false);
}

// The public update and delete methods only fix the `write` flag; the checks and messages live in
// the shared helpers above.
errors::Result<Repository> VornDB::UpdateWriteRepository(const context::Context& ctx,
                                                         const Repository& r) {
  return UpdateRepo(*this, ctx, r, true);
}

errors::Status VornDB::DeleteRepository(const context::Context& ctx, const std::string& url,
                                        const std::string& project) {
  return DeleteRepo(*this, ctx, url, project, false);
}

errors::Status VornDB::DeleteWriteRepository(const context::Context& ctx, const std::string& url,
                                             const std::string& project) {
  return DeleteRepo(*this, ctx, url, project, true);
}

errors::Result<RepoCreds> VornDB::CreateRepositoryCredentials(const context::Context& ctx,
                                                              const RepoCreds& c) {
  RepositoryBackend backend(*this, false);
  auto exists = backend.RepositoryExists(ctx, c.url, "", false);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) {
    return errors::Fail(
        Status(errors::Code::kAlreadyExists,
               gofmt::Sprintf("repository credentials %q already exists", http::RedactURL(c.url))));
  }
  return backend.CreateRepoCreds(ctx, c);
}

errors::Result<RepoCreds> VornDB::CreateWriteRepositoryCredentials(const context::Context& ctx,
                                                                   const RepoCreds& c) {
  RepositoryBackend backend(*this, true);
  // The clash is looked for among the write templates, by URL alone.
  auto exists = backend.RepoCredsExists(ctx, c.url);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) {
    return errors::Fail(Status(
        errors::Code::kAlreadyExists,
        gofmt::Sprintf("write repository credentials %q already exists", http::RedactURL(c.url))));
  }
  return backend.CreateRepoCreds(ctx, c);
}

// Finds the template for a URL. The result has three outcomes: an error, a record, or an empty
// optional when no template was found. The last one is a success, and EnrichOne relies on that to
// leave a repository as it is.
errors::Result<std::optional<RepoCreds>> VornDB::GetRepositoryCredentials(
    const context::Context& ctx, const std::string& url) {
  auto found = RepositoryBackend(*this, false).GetRepoCreds(ctx, url);
  if (found.err) {
    // The backend can return an error with or without a record. Without one, the message says the
    // existence check failed; with one, it says reading the credentials failed. In both cases the
    // record is withheld from the caller.
    if (!found.creds) {
      return errors::Fail(
          errors::Wrap(*found.err,
                       "unable to check if repository credentials for \"{}\" exists from secrets "
                       "backend",
                       http::RedactURL(url)));
    }
    return errors::Fail(errors::Wrap(
        *found.err, "unable to get repository credentials for \"{}\" from secrets backend",
        http::RedactURL(url)));
  }
  // The explicit move matters: returning a member of a local object would otherwise copy the
  // credentials.
  return std::move(found.creds);
}

errors::Result<std::optional<RepoCreds>> VornDB::GetWriteRepositoryCredentials(
    const context::Context& ctx, const std::string& url) {
  auto found = RepositoryBackend(*this, true).GetRepoCreds(ctx, url);
  if (found.err) {
    // The same split as in GetRepositoryCredentials with the branches in the opposite order, so
    // take care when carrying an edit from one to the other.
    if (found.creds) {
      return errors::Fail(errors::Wrap(
          *found.err, "unable to get repo write credentials for \"{}\" from secrets backend",
          http::RedactURL(url)));
    }
    return errors::Fail(
        errors::Wrap(*found.err,
                     "unable to check if repo write credentials for \"{}\" exists from secrets "
                     "backend",
                     http::RedactURL(url)));
  }
  return std::move(found.creds);
}

errors::Result<std::vector<std::string>> VornDB::ListRepositoryCredentials(
    const context::Context& ctx) {
  return RepositoryBackend(*this, false).ListRepoCreds(ctx);
}

errors::Result<std::vector<std::string>> VornDB::ListWriteRepositoryCredentials(
    const context::Context& ctx) {
  return RepositoryBackend(*this, true).ListRepoCreds(ctx);
}

errors::Result<std::vector<RepoCreds>> VornDB::GetAllHelmRepositoryCredentials(
    const context::Context& ctx) {
  // The type goes to the backend and its answer is returned as it is; there is no second filter
  // here as there is in ListHelmRepositories.
  auto all = RepositoryBackend(*this, false).GetAllReposCredsOfType(ctx, "helm");
  if (!all) return errors::Fail(errors::Wrap(all.error(), "failed to get all Helm repo creds"));
  return all;
}

errors::Result<std::vector<RepoCreds>> VornDB::GetAllOCIRepositoryCredentials(
    const context::Context& ctx) {
  auto all = RepositoryBackend(*this, false).GetAllReposCredsOfType(ctx, "oci");
  if (!all) return errors::Fail(errors::Wrap(all.error(), "failed to get all OCI repo creds"));
  return all;
}

namespace {

// Templates are addressed by URL alone, with no project. The flag picks both the backend side and
// the wording of the not-found message, so the two cannot drift apart.
errors::Result<RepoCreds> UpdateCreds(VornDB& db, const context::Context& ctx, const RepoCreds& c,
                                      bool write) {
  RepositoryBackend backend(db, write);
  auto exists = backend.RepoCredsExists(ctx, c.url);
  if (!exists) return errors::Fail(exists.error());
  if (!*exists) {
    return errors::Fail(Status(errors::Code::kNotFound,
                               gofmt::Sprintf(CredsNotFound(write), http::RedactURL(c.url))));
  }
  return backend.UpdateRepoCreds(ctx, c);
}

errors::Status DeleteCreds(VornDB& db, const context::Context& ctx, const std::string& url,
                           bool write) {
  RepositoryBackend backend(db, write);
  auto exists = backend.RepoCredsExists(ctx, url);
  if (!exists) return errors::Fail(exists.error());
  // As with repositories, deleting an absent template is reported as kNotFound.
  if (!*exists) {
    return errors::Fail(Status(errors::Code::kNotFound,
                               gofmt::Sprintf(CredsNotFound(write), http::RedactURL(url))));
  }
  return backend.DeleteRepoCreds(ctx, url);
}

}  // namespace

errors::Result<RepoCreds> VornDB::UpdateRepositoryCredentials(const context::Context& ctx,
                                                              const RepoCreds& c) {
  return UpdateCreds(*this, ctx, c, false);
}

errors::Result<RepoCreds> VornDB::UpdateWriteRepositoryCredentials(const context::Context& ctx,
                                                                   const RepoCreds& c) {
  return UpdateCreds(*this, ctx, c, true);
}

errors::Status VornDB::DeleteRepositoryCredentials(const context::Context& ctx,
                                                   const std::string& url) {
  return DeleteCreds(*this, ctx, url, false);
}

errors::Status VornDB::DeleteWriteRepositoryCredentials(const context::Context& ctx,
                                                        const std::string& url) {
  return DeleteCreds(*this, ctx, url, true);
}

// Addresses the template by the name of its secret, so no URL matching takes place. There is no
// empty success as in GetRepositoryCredentials: the caller gets either a record or an error.
errors::Result<RepoCreds> VornDB::GetRepoCredsBySecretName(const context::Context& ctx,
                                                           const std::string& name) {
  auto secret = settings_->GetSecretObject(name);
  if (!secret) {
    return errors::Fail(errors::Wrap(secret.error(), "failed to get secret {}", name));
  }
  // The first star opens the Result and the second the secret object it refers to.
  auto converted = SecretToRepoCreds(**secret);
  // The status is checked before the record is taken, so a record from a failed conversion never
  // reaches the caller.
  if (!converted.status) return errors::Fail(converted.status.error());
  return std::move(converted.record);
}

}  // namespace vuvedu::db
