// The repository service's writes and access tests.
#include "engine/pkg/utils/text/text.h"
#include "reposerver/apiclient/clientset.h"
#include "server/cache/cache.h"
#include "server/repository/repository.h"
#include "server/servicekit/create.h"
#include "util/db/db.h"
#include "util/http/http.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/rbac/rbac.h"
#include "util/vorn/record_diff.h"

namespace vuvedu::server::repository {
namespace {

// Returned before the optional `repo` is dereferenced, so a request without one gets
// kInvalidArgument and not undefined behaviour.
errors::Error MissingPayload() {
  return errors::Error(errors::Code::kInvalidArgument, "missing payload in request");
}

std::string ObjectOf(const v1alpha1::Repository& r) {
  return servicekit::ProjectObject(r.project, r.repo);
}

// What create and update answer: never credentials.
v1alpha1::Repository Answer(const v1alpha1::Repository& r) {
  // Only the fields named here are copied, so a field added to Repository stays out of the answer
  // until it is listed. The project is left out as well.
  return v1alpha1::Repository{.repo = r.repo, .type = r.type, .name = r.name};
}

// The record an access test tries. `with_oci_force_http` is off for write repositories.
v1alpha1::Repository AccessRecord(const repositorypkg::RepoAccessQuery& q,
                                  bool with_oci_force_http) {
  // The query's project is not copied: callers use it for the RBAC object alone. The initialisers
  // have to keep the order in which Repository declares its fields, so a new one goes in at its
  // declared place.
  v1alpha1::Repository r{.repo = q.repo,
                         .username = q.username,
                         .password = q.password,
                         .ssh_private_key = q.ssh_private_key,
                         .insecure = q.insecure,
                         .tls_client_cert_data = q.tls_client_cert_data,
                         .tls_client_cert_key = q.tls_client_cert_key,
                         .type = q.type,
                         .name = q.name,
                         .enable_oci = q.enable_oci,
                         .github_app_private_key = q.github_app_private_key,
                         .github_app_id = q.github_app_id,
                         .github_app_installation_id = q.github_app_installation_id,
                         .github_app_enterprise_base_url = q.github_app_enterprise_base_url,
                         .proxy = q.proxy,
                         .gcp_service_account_key = q.gcp_service_account_key,
                         // Tested as the repository will be used: a server that needs basic
                         // authentication up front would refuse the test otherwise.
                         .force_http_basic_auth = q.force_http_basic_auth,
                         .use_azure_workload_identity = q.use_azure_workload_identity,
                         .bearer_token = q.bearer_token};
  // When this is off, the field keeps its default whatever the query says.
  if (with_oci_force_http) r.insecure_oci_force_http = q.insecure_oci_force_http;
  return r;
}

// An update needs the right on the record found for the request and on the record sent.
errors::Status MayUpdateBoth(const servicekit::RBAC::Caller& caller, std::string_view resource,
                             const v1alpha1::Repository& found, const v1alpha1::Repository& sent) {
  // The found record comes first, so a caller without rights on either is told about the stored
  // object. The two objects can differ: when project "other" has no such repository, the lookup
  // yields the bare URL, while the sent record gives "other/" plus the URL. Both must pass.
  for (const v1alpha1::Repository* record : {&found, &sent}) {
    if (auto st = caller.EnforceErr(resource, rbac::kActionUpdate, ObjectOf(*record)); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

// Has the repo-server try the repository and passes its error on unchanged, so callers see Git's
// own reason. A connection is opened for each call, and nothing is stored here.
errors::Status Server::TestRepo(const context::Context& ctx,
                                const v1alpha1::Repository& repo) const {
  auto client = OpenRepoServer(repo_clientset_.get());
  if (!client)
    return std::unexpected(errors::Wrap(client.error(), "failed to connect to repo-server"));
  auto tested = client->second.Call(ctx, repoapi::kTestRepository,
                                    repoapi::TestRepositoryRequest{.repo = repo});
  // `client->first` is the connection that `client->second` calls through. Closing it before the
  // result is examined releases it on both the failing and the succeeding path.
  io::Close(*client->first);
  if (!tested) return std::unexpected(tested.error());
  return {};
}

errors::Result<v1alpha1::Repository> Server::CreateRepository(
    const context::Context& ctx, const repositorypkg::RepoCreateRequest& req) {
  if (!req.repo) return std::unexpected(MissingPayload());
  // A copy, because the connection state is filled in below before the record is stored.
  v1alpha1::Repository r = *req.repo;
  if (auto st =
          rbac_.EnforceErr(ctx, rbac::kResourceRepositories, rbac::kActionCreate, ObjectOf(r));
      !st) {
    return std::unexpected(st.error());
  }
  // A repository for every project is tested first, with a template's credentials when it has
  // none of its own; those serve the test only. Project-scoped ones are stored untested.
  if (r.project.empty()) {
    // Template credentials go into this second copy. Filled into `r`, they would be stored as the
    // repository's own and would no longer follow the template.
    v1alpha1::Repository tested = r;
    if (!tested.HasCredentials()) {
      auto creds = db_->GetRepositoryCredentials(ctx, tested.repo);
      if (!creds) return std::unexpected(creds.error());
      // Finding no template is not an error: the lookup succeeds with an empty value, and the test
      // goes ahead with what the request brought.
      tested.CopyCredentialsFrom(*creds ? &**creds : nullptr);
    }
    if (auto st = TestRepo(ctx, tested); !st) return std::unexpected(st.error());
  }
  // Must be set before CreateOrCompare runs, since `prepared` copies this value onto the stored
  // record to cancel it out of the comparison.
  r.connection_state = {.status = std::string(v1alpha1::kConnectionStatusSuccessful)};

  // Neither an empty type nor a connection state counts as a difference. The request's type is
  // read the same way as the stored one, or a record sent twice without type would differ from
  // itself.
  auto prepared = [&r](v1alpha1::Repository stored) {
    // A record stored with type "" and a request with type "git" both compare as "git" and count
    // as equal; any other type is kept and shows up as a difference.
    stored.type = text::FirstNonEmpty(stored.type, "git");
    stored.connection_state = r.connection_state;
    return stored;
  };
  // Serves the comparison only. What is written is `r`, with the type exactly as sent.
  v1alpha1::Repository requested = r;
  requested.type = text::FirstNonEmpty(r.type, "git");
  // An equal stored record counts as created, a different one is refused with the text from
  // `difference`, and with upsert it goes to `update`. Records are looked up by URL and project
  // together, so the same URL in another project is not compared. The callbacks capture locals by
  // reference and must not outlive this call.
  auto created = servicekit::CreateOrCompare<v1alpha1::Repository>({
      .kind = "repository",
      .upsert = req.upsert,
      .create = [&] { return db_->CreateRepository(ctx, r); },
      .get_existing = [&] { return db_->GetRepository(ctx, r.repo, r.project); },
      .equal = [&](const v1alpha1::Repository& stored) { return prepared(stored) == requested; },
      .difference =
          [&](const v1alpha1::Repository& stored) {
            // Built from the same two values that `equal` compares, so the keys it names, such as
            // "password", are those that made the comparison fail, and never a type that was
            // merely left empty.
            return vorn::GenerateSpecIsDifferentErrorMessage("repository", prepared(stored),
                                                             requested);
          },
      .update = [&](v1alpha1::Repository stored) -> errors::Result<v1alpha1::Repository> {
        // An upsert replaces what is stored: it needs the right to change that.
        if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceRepositories, rbac::kActionUpdate,
                                       ObjectOf(stored));
            !st) {
          return std::unexpected(st.error());
        }
        // Writes the request and not a merge with `stored`: a field missing from the request does
        // not keep its old value.
        return db_->UpdateRepository(ctx, r);
      },
  });
  if (!created) return std::unexpected(created.error());
  return Answer(created->object);
}

errors::Result<v1alpha1::Repository> Server::CreateWriteRepository(
    const context::Context& ctx, const repositorypkg::RepoCreateRequest& req) {
  // Comes before the payload and rights checks, so with the hydrator off even an empty request
  // from an unknown user is told that the hydrator is disabled.
  if (auto st = HydratorEnabled(); !st) return std::unexpected(st.error());
  if (!req.repo) return std::unexpected(MissingPayload());
  const v1alpha1::Repository& r = *req.repo;
  if (auto st =
          rbac_.EnforceErr(ctx, rbac::kResourceWriteRepositories, rbac::kActionCreate, ObjectOf(r));
      !st) {
    return std::unexpected(st.error());
  }
  // No template is consulted for write repositories, so credentials must come with the request.
  // Refusing here also keeps the repo-server from being contacted.
  if (!r.HasCredentials()) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument, "missing credentials in request"));
  }
  // Runs whatever the project is, unlike in CreateRepository, which tests only records without
  // one.
  if (auto st = TestRepo(ctx, r); !st) return std::unexpected(st.error());
  // The same flow as in CreateRepository, but stored and sent records are compared as they are,
  // with neither a default type nor a connection state put in.
  auto created = servicekit::CreateOrCompare<v1alpha1::Repository>({
      .kind = "repository",
      .upsert = req.upsert,
      .create = [&] { return db_->CreateWriteRepository(ctx, r); },
      .get_existing = [&] { return db_->GetWriteRepository(ctx, r.repo, r.project); },
      .equal = [&](const v1alpha1::Repository& stored) { return stored == r; },
      .difference =
          [&](const v1alpha1::Repository& stored) {
            return vorn::GenerateSpecIsDifferentErrorMessage("write repository", stored, r);
          },
      .update = [&](v1alpha1::Repository stored) -> errors::Result<v1alpha1::Repository> {
        // The create right checked above is not enough to replace a record. The object is taken
        // from the stored record, as that is what gets overwritten.
        if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceWriteRepositories, rbac::kActionUpdate,
                                       ObjectOf(stored));
            !st) {
          return std::unexpected(st.error());
        }
        return db_->UpdateWriteRepository(ctx, r);
      },
  });
  if (!created) return std::unexpected(created.error());
  return Answer(created->object);
}

errors::Result<v1alpha1::Repository> Server::UpdateRepository(
    const context::Context& ctx, const repositorypkg::RepoUpdateRequest& req) {
  if (!req.repo) return std::unexpected(MissingPayload());
  const v1alpha1::Repository& r = *req.repo;
  // The lookup can succeed without a stored entry, yielding a record with the URL alone, so
  // success here does not prove that the repository exists. The storage call below is what answers
  // kNotFound.
  auto found = GetRepo(ctx, r.repo, r.project);
  if (!found) return std::unexpected(found.error());
  if (auto st = MayUpdateBoth(rbac_.For(ctx), rbac::kResourceRepositories, *found, r); !st) {
    return std::unexpected(st.error());
  }
  // Reached only when both records pass the rights check. The new settings are written without
  // being tried against the repository.
  auto updated = db_->UpdateRepository(ctx, r);
  if (!updated) return std::unexpected(updated.error());
  // Built from the request; `updated` is read for its error alone.
  return Answer(r);
}

errors::Result<v1alpha1::Repository> Server::UpdateWriteRepository(
    const context::Context& ctx, const repositorypkg::RepoUpdateRequest& req) {
  if (auto st = HydratorEnabled(); !st) return std::unexpected(st.error());
  if (!req.repo) return std::unexpected(MissingPayload());
  const v1alpha1::Repository& r = *req.repo;
  // Looks among the write repositories, which are stored apart from the ordinary ones and may hold
  // the same URL.
  auto found = GetWriteRepo(ctx, r.repo, r.project);
  if (!found) return std::unexpected(found.error());
  if (auto st = MayUpdateBoth(rbac_.For(ctx), rbac::kResourceWriteRepositories, *found, r); !st) {
    return std::unexpected(st.error());
  }
  auto updated = db_->UpdateWriteRepository(ctx, r);
  if (!updated) return std::unexpected(updated.error());
  return Answer(r);
}

errors::Result<repositorypkg::RepoResponse> Server::DeleteRepository(
    const context::Context& ctx, const repositorypkg::RepoQuery& q) {
  // Resolves the query through the caller's own listing, so it may leave out the project: a record
  // of "team" is found by its URL. From here on `found` supplies the URL and project, never `q`,
  // or the wrong key would be deleted.
  auto found = GetRepository(ctx, q, &Server::ListRepositories);
  if (!found) return std::unexpected(found.error());
  if (auto st =
          rbac_.EnforceErr(ctx, rbac::kResourceRepositories, rbac::kActionDelete, ObjectOf(*found));
      !st) {
    return std::unexpected(st.error());
  }
  if (cache_) {
    // Passing null drops the cached connection state. A failure is only logged, because a cache
    // that cannot be reached should not keep the repository from being deleted.
    if (auto st = cache_->SetRepoConnectionState(found->repo, found->project, nullptr); !st) {
      // Error texts may quote a repository URL with credentials in it, so URLs are redacted before
      // logging.
      log::Errorf("error invalidating cache: %v", http::RedactURLs(st.error().message()));
    }
  }
  // If this fails, the record is still stored while its cached state may already be gone.
  if (auto st = db_->DeleteRepository(ctx, found->repo, found->project); !st) {
    return std::unexpected(st.error());
  }
  return repositorypkg::RepoResponse{};
}

errors::Result<repositorypkg::RepoResponse> Server::DeleteWriteRepository(
    const context::Context& ctx, const repositorypkg::RepoQuery& q) {
  if (auto st = HydratorEnabled(); !st) return std::unexpected(st.error());
  // Resolved through the listing of write repositories, so an ordinary repository with the same
  // URL is not touched. No cached connection state is cleared on this path.
  auto found = GetRepository(ctx, q, &Server::ListWriteRepositories);
  if (!found) return std::unexpected(found.error());
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceWriteRepositories, rbac::kActionDelete,
                                 ObjectOf(*found));
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = db_->DeleteWriteRepository(ctx, found->repo, found->project); !st) {
    return std::unexpected(st.error());
  }
  return repositorypkg::RepoResponse{};
}

errors::Result<repositorypkg::RepoResponse> Server::ValidateAccess(
    const context::Context& ctx, const repositorypkg::RepoAccessQuery& q) {
  // Trying access takes the create right, on the object the repository would have if it were
  // created in the query's project. It is checked before any credentials are looked up or any
  // connection is made.
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceRepositories, rbac::kActionCreate,
                                 servicekit::ProjectObject(q.project, q.repo));
      !st) {
    return std::unexpected(st.error());
  }
  v1alpha1::Repository r = AccessRecord(q, /*with_oci_force_http=*/true);
  // As in CreateRepository, a query with credentials of its own never gets a template's. The
  // borrowed ones live in the local record and vanish with it.
  if (!r.HasCredentials()) {
    auto creds = db_->GetRepositoryCredentials(ctx, r.repo);
    if (!creds) return std::unexpected(creds.error());
    r.CopyCredentialsFrom(*creds ? &**creds : nullptr);
  }
  if (auto st = TestRepo(ctx, r); !st) return std::unexpected(st.error());
  return repositorypkg::RepoResponse{};
}

errors::Result<repositorypkg::RepoResponse> Server::ValidateWriteAccess(
    const context::Context& ctx, const repositorypkg::RepoAccessQuery& q) {
  if (auto st = HydratorEnabled(); !st) return std::unexpected(st.error());
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceWriteRepositories, rbac::kActionCreate,
                                 servicekit::ProjectObject(q.project, q.repo));
      !st) {
    return std::unexpected(st.error());
  }
  // Tested with the query's credentials as they are. No template is looked up, in line with
  // CreateWriteRepository, which does not borrow one either.
  if (auto st = TestRepo(ctx, AccessRecord(q, /*with_oci_force_http=*/false)); !st) {
    return std::unexpected(st.error());
  }
  return repositorypkg::RepoResponse{};
}

}  // namespace vuvedu::server::repository
