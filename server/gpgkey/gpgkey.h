// The GnuPG key service: the public keys that verify commit signatures, over the API.
//
//   gpgkey::Server service(&db, &enforcer);
//   service.Register(registry);      // "/gpgkey.GPGKeyService/List", ...
//
// Every method makes one check on the resource "gpgkeys" with the empty object ("get" for
// listing and reading, "create", "delete"), answered unchanged when refused. Key IDs are
// written either as a 40-digit fingerprint or as its last 16 hexadecimal digits.
//
// The plain errors below carry no gRPC code: clients see them as Unknown with their text.
#pragma once

#include "pkg/apiclient/gpgkey/gpgkey.h"
#include "server/servicekit/rbac.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::db {
class VornDB;
}

namespace vuvedu::server::gpgkey {

namespace gpgkeypkg = ::vuvedu::apiclient::gpgkey;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

class Server {
 public:
  // `db` and `enf` must outlive the server.
  Server(db::VornDB* db, const rbac::Enforcer* enf) : db_(db), rbac_(enf) {}

  // Every configured key, without its key data, in no fixed order.
  errors::Result<v1alpha1::GnuPGPublicKeyList> List(
      const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyQuery& query) const;
  // One key with its key data. "KeyID is malformed or empty"; "no such key: <id>".
  errors::Result<v1alpha1::GnuPGPublicKey> Get(const context::Context& ctx,
                                               const gpgkeypkg::GnuPGPublicKeyQuery& query) const;
  // Adds the keys of `publickey.keyData` (every key is validated); keys configured already are
  // answered by ID under `skipped`. "submitted key data is empty" for blank data, before the
  // storage is asked.
  errors::Result<gpgkeypkg::GnuPGPublicKeyCreateResponse> Create(
      const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyCreateRequest& req) const;
  // Removes the key ("no such key configured: <id>" when there is none).
  errors::Result<gpgkeypkg::GnuPGPublicKeyResponse> Delete(
      const context::Context& ctx, const gpgkeypkg::GnuPGPublicKeyQuery& query) const;

  void Register(grpc::Registry& registry) const;

 private:
  db::VornDB* db_;
  servicekit::RBAC rbac_;
};

}  // namespace vuvedu::server::gpgkey
