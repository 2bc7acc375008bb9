/*
 * Serves listing, creating, updating and deleting of credential templates for two families with
 * one body of code per operation. Public methods and gRPC handlers alike pick a family through
 * Read() or Write() and hand it to the private List, Create, Update or Delete. These check the
 * caller's rights on the family's resource and reach storage through the family's member pointers.
 * Create leaves the comparing to servicekit::CreateOrCompare, whose update callback leads back
 * into Update, so an upsert passes two rights checks. A storage error goes back to the caller as
 * it came.
 */
#include "server/repocreds/repocreds.h"

#include "server/servicekit/create.h"
#include "util/db/db.h"
#include "util/rbac/rbac.h"
#include "util/vorn/record_diff.h"

namespace vuvedu::server::repocreds {

using ::vuvedu::db::VornDB;

// What sets the two families apart: the RBAC resource, the storage operations and whether a
// listing needs a password.
struct Server::Family {
  const char* resource;
  // Only List reads this flag; creating, updating and deleting treat both families alike.
  bool list_needs_password;
  errors::Result<std::vector<std::string>> (VornDB::*list)(const context::Context&);
  // The result has two layers: an error means the read failed, an empty optional that no template
  // has this URL.
  errors::Result<std::optional<v1alpha1::RepoCreds>> (VornDB::*get)(const context::Context&,
                                                                    const std::string&);
  errors::Result<v1alpha1::RepoCreds> (VornDB::*create)(const context::Context&,
                                                        const v1alpha1::RepoCreds&);
  errors::Result<v1alpha1::RepoCreds> (VornDB::*update)(const context::Context&,
                                                        const v1alpha1::RepoCreds&);
  errors::Status (VornDB::*remove)(const context::Context&, const std::string&);
};

// The static is built once, on the first call and safely across threads, so the reference stays
// good for later callers. The initializers follow the field order of Family. Create and update
// share one signature, so swapping those two would still compile.
const Server::Family& Server::Read() {
  static const Family family{
      rbac::kResourceRepositories,          false,
      &VornDB::ListRepositoryCredentials,   &VornDB::GetRepositoryCredentials,
      &VornDB::CreateRepositoryCredentials, &VornDB::UpdateRepositoryCredentials,
      &VornDB::DeleteRepositoryCredentials};
  return family;
}

// Each entry has to name the write variant: a read pointer in its place has the same type and
// would compile, but would mix the two stores.
const Server::Family& Server::Write() {
  // Write templates that authenticate otherwise (an SSH key, a GitHub App) are not listed.
  static const Family family{
      rbac::kResourceWriteRepositories,          true,
      &VornDB::ListWriteRepositoryCredentials,   &VornDB::GetWriteRepositoryCredentials,
      &VornDB::CreateWriteRepositoryCredentials, &VornDB::UpdateWriteRepositoryCredentials,
      &VornDB::DeleteWriteRepositoryCredentials};
  return family;
}

namespace {

errors::Error MissingPayload() {
  return errors::Error(errors::Code::kInvalidArgument, "missing payload in request");
}

}  // namespace

// Fetches the URLs first, then reads each permitted template on its own, so a listing costs one
// storage call plus one for each URL the caller may get.
errors::Result<v1alpha1::RepoCredsList> Server::List(const context::Context& ctx, const Family& f) {
  auto urls = (db_->*f.list)(ctx);
  if (!urls) return std::unexpected(urls.error());
  auto caller = rbac_.For(ctx);
  v1alpha1::RepoCredsList out;
  for (const auto& url : *urls) {
    // A URL without the right is dropped silently instead of failing the listing, and before its
    // template is read.
    if (!caller.Enforce(f.resource, rbac::kActionGet, url)) continue;
    auto creds = (db_->*f.get)(ctx, url);
    // One failed read fails the whole listing; the items gathered so far are discarded.
    if (!creds) return std::unexpected(creds.error());
    // The template can be deleted between the listing of the URLs and this read; it is then left
    // out and is no error.
    if (!*creds) continue;
    if (f.list_needs_password && (*creds)->password.empty()) continue;
    // Copying two named fields, not the whole template, is what keeps passwords and keys out of
    // the answer. A new field of RepoCreds stays out until it is added here.
    out.items.push_back({.url = url, .username = (*creds)->username});
  }
  return out;
}

errors::Result<v1alpha1::RepoCreds> Server::Create(
    const context::Context& ctx, const Family& f, const repocredspkg::RepoCredsCreateRequest& req) {
  // The payload is optional and has to be checked before it is dereferenced, as the rights check
  // below already needs its URL.
  if (!req.creds) return std::unexpected(MissingPayload());
  const v1alpha1::RepoCreds& c = *req.creds;
  // The right first, so that a refused caller learns nothing from the URL check.
  if (auto st = rbac_.EnforceErr(ctx, f.resource, rbac::kActionCreate, c.url); !st) {
    return std::unexpected(st.error());
  }
  if (c.url.empty()) {
    return std::unexpected(errors::Error(errors::Code::kInvalidArgument, "must specify URL"));
  }
  // The callbacks capture this call's arguments by reference, so they are valid only until Create
  // returns. The update callback ignores the template passed to it and sends the requested one
  // through Update. A caller who may create but not update is therefore refused there, even with
  // upsert set.
  auto created = servicekit::CreateOrCompare<v1alpha1::RepoCreds>({
      .kind = "repository credentials",
      .upsert = req.upsert,
      .create = [&] { return (db_->*f.create)(ctx, c); },
      // A template that vanished meanwhile reads as an empty one, which never equals.
      .get_existing = [&]() -> errors::Result<v1alpha1::RepoCreds> {
        auto stored = (db_->*f.get)(ctx, c.url);
        if (!stored) return std::unexpected(stored.error());
        return stored->value_or(v1alpha1::RepoCreds{});
      },
      .equal =
          [&](const v1alpha1::RepoCreds& stored) { return !stored.url.empty() && stored == c; },
      .difference =
          [&](const v1alpha1::RepoCreds& stored) {
            return vorn::GenerateSpecIsDifferentErrorMessage("repository credentials", stored, c);
          },
      .update = [&](v1alpha1::RepoCreds) { return Update(ctx, f, {.creds = c}); },
  });
  if (!created) return std::unexpected(created.error());
  // Built from the requested URL alone, so neither the stored template nor its secrets reach the
  // answer.
  return v1alpha1::RepoCreds{.url = c.url};
}

// Runs for direct updates and for upserts from Create, so a change to its checks affects both.
errors::Result<v1alpha1::RepoCreds> Server::Update(
    const context::Context& ctx, const Family& f, const repocredspkg::RepoCredsUpdateRequest& req) {
  if (!req.creds) return std::unexpected(MissingPayload());
  const v1alpha1::RepoCreds& c = *req.creds;
  // Comes before storage is touched: a caller without the right gets the same refusal whether or
  // not the template exists.
  if (auto st = rbac_.EnforceErr(ctx, f.resource, rbac::kActionUpdate, c.url); !st) {
    return std::unexpected(st.error());
  }
  // The returned template serves only to tell success from failure; a missing template shows up
  // here as the error from storage.
  auto updated = (db_->*f.update)(ctx, c);
  if (!updated) return std::unexpected(updated.error());
  return v1alpha1::RepoCreds{.url = c.url};
}

// The request holds the URL itself, not an optional template, so there is no payload to check.
errors::Result<repocredspkg::RepoCredsResponse> Server::Delete(
    const context::Context& ctx, const Family& f, const repocredspkg::RepoCredsDeleteRequest& req) {
  if (auto st = rbac_.EnforceErr(ctx, f.resource, rbac::kActionDelete, req.url); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = (db_->*f.remove)(ctx, req.url); !st) return std::unexpected(st.error());
  return repocredspkg::RepoCredsResponse{};
}

// The query parameter is left unnamed because nothing in it is used.
errors::Result<v1alpha1::RepoCredsList> Server::ListRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsQuery&) {
  return List(ctx, Read());
}
errors::Result<v1alpha1::RepoCredsList> Server::ListWriteRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsQuery&) {
  return List(ctx, Write());
}
errors::Result<v1alpha1::RepoCreds> Server::CreateRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsCreateRequest& req) {
  return Create(ctx, Read(), req);
}
errors::Result<v1alpha1::RepoCreds> Server::CreateWriteRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsCreateRequest& req) {
  return Create(ctx, Write(), req);
}
errors::Result<v1alpha1::RepoCreds> Server::UpdateRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsUpdateRequest& req) {
  return Update(ctx, Read(), req);
}
errors::Result<v1alpha1::RepoCreds> Server::UpdateWriteRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsUpdateRequest& req) {
  return Update(ctx, Write(), req);
}
errors::Result<repocredspkg::RepoCredsResponse> Server::DeleteRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsDeleteRequest& req) {
  return Delete(ctx, Read(), req);
}
errors::Result<repocredspkg::RepoCredsResponse> Server::DeleteWriteRepositoryCredentials(
    const context::Context& ctx, const repocredspkg::RepoCredsDeleteRequest& req) {
  return Delete(ctx, Write(), req);
}

// The handlers capture this, so the server has to outlive any call made through the registry. They
// call the private methods directly: logic added to a public wrapper above would not reach gRPC
// callers.
void Server::Register(grpc::Registry& registry) {
  using Query = repocredspkg::RepoCredsQuery;
  using CreateReq = repocredspkg::RepoCredsCreateRequest;
  using UpdateReq = repocredspkg::RepoCredsUpdateRequest;
  using DeleteReq = repocredspkg::RepoCredsDeleteRequest;
  // Name and family have to match by hand in each registration, since both families use the same
  // request types and a mix-up would compile.
  registry.Unary(
      repocredspkg::kListRepositoryCredentials,
      [this](grpc::ServerCall& call, const Query&) { return List(call.context(), Read()); });
  registry.Unary(
      repocredspkg::kListWriteRepositoryCredentials,
      [this](grpc::ServerCall& call, const Query&) { return List(call.context(), Write()); });
  registry.Unary(repocredspkg::kCreateRepositoryCredentials,
                 [this](grpc::ServerCall& call, const CreateReq& req) {
                   return Create(call.context(), Read(), req);
                 });
  registry.Unary(repocredspkg::kCreateWriteRepositoryCredentials,
                 [this](grpc::ServerCall& call, const CreateReq& req) {
                   return Create(call.context(), Write(), req);
                 });
  registry.Unary(repocredspkg::kUpdateRepositoryCredentials,
                 [this](grpc::ServerCall& call, const UpdateReq& req) {
                   return Update(call.context(), Read(), req);
                 });
  registry.Unary(repocredspkg::kUpdateWriteRepositoryCredentials,
                 [this](grpc::ServerCall& call, const UpdateReq& req) {
                   return Update(call.context(), Write(), req);
                 });
  registry.Unary(repocredspkg::kDeleteRepositoryCredentials,
                 [this](grpc::ServerCall& call, const DeleteReq& req) {
                   return Delete(call.context(), Read(), req);
                 });
  registry.Unary(repocredspkg::kDeleteWriteRepositoryCredentials,
                 [this](grpc::ServerCall& call, const DeleteReq& req) {
                   return Delete(call.context(), Write(), req);
                 });
}

}  // namespace vuvedu::server::repocreds
