/*
 * Serves API requests for the configured GnuPG public keys by reading and changing them through
 * the database layer. Each of the four operations asks the RBAC check for its own action first and
 * returns a refusal before it looks at the request or calls the storage. Nothing is cached between
 * calls, so every read goes back to the storage. Register binds the operations to their RPC names
 * with lambdas that capture `this`, so the Server has to live as long as the registry may call
 * them.
 */
#include "server/gpgkey/gpgkey.h"

#include <algorithm>
#include <cctype>

#include "util/db/db.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/keyid.h"
#include "util/rbac/rbac.h"

namespace vuvedu::server::gpgkey {

errors::Result<v1alpha1::GnuPGPublicKeyList> Server::List(
    const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyQuery&) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceGPGKeys, rbac::kActionGet, ""); !st) {
    return std::unexpected(st.error());
  }
  auto keys = db_->ListConfiguredGPGPublicKeys(ctx);
  if (!keys) return std::unexpected(keys.error());
  v1alpha1::GnuPGPublicKeyList list;
  list.items.reserve(keys->size());
  // The binding is a non-const reference so that the key data can be dropped and the rest moved
  // into the list rather than copied.
  for (auto& [id, key] : *keys) {
    key.key_data.clear();
    list.items.push_back(std::move(key));
  }
  return list;
}

errors::Result<v1alpha1::GnuPGPublicKey> Server::Get(
    const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyQuery& query) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceGPGKeys, rbac::kActionGet, ""); !st) {
    return std::unexpected(st.error());
  }
  // KeyID brings both spellings to the short form that indexes the map, so a 40-digit fingerprint
  // ending in BBB60364E5798328 is looked up by those 16 digits. An eight-digit ID comes back empty
  // and is refused before the storage is read.
  const std::string id = gpg::KeyID(query.key_id);
  if (id.empty()) return std::unexpected(errors::Error("KeyID is malformed or empty"));
  auto keys = db_->ListConfiguredGPGPublicKeys(ctx);
  if (!keys) return std::unexpected(keys.error());
  auto it = keys->find(id);
  if (it == keys->end()) {
    return std::unexpected(errors::Error(gofmt::Sprintf("no such key: %s", id)));
  }
  return std::move(it->second);
}

errors::Result<gpgkeypkg::GnuPGPublicKeyCreateResponse> Server::Create(
    const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyCreateRequest& req) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceGPGKeys, rbac::kActionCreate, ""); !st) {
    return std::unexpected(st.error());
  }
  // A request without `publickey` is treated as empty data and so gets the same error as blank
  // text.
  const std::string data = req.publickey ? req.publickey->key_data : std::string();
  // all_of is true for an empty range, so "" and " \n" both stop here. The lambda takes unsigned
  // char because isspace is undefined for negative values.
  if (std::all_of(data.begin(), data.end(), [](unsigned char c) { return std::isspace(c) != 0; })) {
    return std::unexpected(errors::Error("submitted key data is empty"));
  }
  auto added = db_->AddGPGPublicKey(ctx, data);
  if (!added) return std::unexpected(added.error());
  gpgkeypkg::GnuPGPublicKeyCreateResponse out;
  // Set even if no key turns out to be new: the answer then holds an empty list beside the skipped
  // IDs.
  out.created.emplace();
  out.created->items.reserve(added->added.size());
  for (auto& [id, key] : added->added) out.created->items.push_back(std::move(key));
  out.skipped = std::move(added->skipped);
  return out;
}

errors::Result<gpgkeypkg::GnuPGPublicKeyResponse> Server::Delete(
    const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyQuery& query) const {
  if (auto st = rbac_.EnforceErr(ctx, rbac::kResourceGPGKeys, rbac::kActionDelete, ""); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = db_->DeleteGPGPublicKey(ctx, query.key_id); !st) {
    return std::unexpected(st.error());
  }
  return gpgkeypkg::GnuPGPublicKeyResponse{};
}

void Server::Register(grpc::Registry& registry) const {
  using Query = gpgkeypkg::GnuPGPublicKeyQuery;
  registry.Unary(gpgkeypkg::kList, [this](grpc::ServerCall& call, const Query& q) {
    return List(call.context(), q);
  });
  registry.Unary(gpgkeypkg::kGet,
                 [this](grpc::ServerCall& call, const Query& q) { return Get(call.context(), q); });
  registry.Unary(gpgkeypkg::kCreate,
                 [this](grpc::ServerCall& call, const gpgkeypkg::GnuPGPublicKeyCreateRequest& r) {
                   return Create(call.context(), r);
                 });
  registry.Unary(gpgkeypkg::kDelete, [this](grpc::ServerCall& call, const Query& q) {
    return Delete(call.context(), q);
  });
}

}  // namespace vuvedu::server::gpgkey
