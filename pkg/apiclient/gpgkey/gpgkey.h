// Messages and methods of the GnuPG key service: the public keys that verify commit signatures.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::gpgkey {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;

// One query type serves kList, kGet and kDelete. A default-made query has an empty key_id.
struct GnuPGPublicKeyQuery {
  std::string key_id{};

  // The defaulted comparison covers each member, so a member added later takes part without a
  // change here.
  bool operator==(const GnuPGPublicKeyQuery&) const = default;
  static const codec::Table<GnuPGPublicKeyQuery>& CodecTable();
};

struct GnuPGPublicKeyCreateRequest {
  // An unset key differs from a present key whose members all have their defaults; the two compare
  // unequal.
  std::optional<v1alpha1::GnuPGPublicKey> publickey{};
  bool upsert{};

  bool operator==(const GnuPGPublicKeyCreateRequest&) const = default;
  static const codec::Table<GnuPGPublicKeyCreateRequest>& CodecTable();
};

// skipped: key IDs that were already configured.
struct GnuPGPublicKeyCreateResponse {
  // Unset is again distinct from a list that is present but has no items.
  std::optional<v1alpha1::GnuPGPublicKeyList> created{};
  std::vector<std::string> skipped{};

  bool operator==(const GnuPGPublicKeyCreateResponse&) const = default;
  static const codec::Table<GnuPGPublicKeyCreateResponse>& CodecTable();
};

// Carries no data, so any two values compare equal; a successful kDelete tells the caller nothing
// more.
struct GnuPGPublicKeyResponse {
  bool operator==(const GnuPGPublicKeyResponse&) const = default;
  static const codec::Table<GnuPGPublicKeyResponse>& CodecTable();
};

// The service "gpgkey.GPGKeyService".
inline constexpr std::string_view kServiceName = "gpgkey.GPGKeyService";

inline constexpr grpc::Method<GnuPGPublicKeyQuery, v1alpha1::GnuPGPublicKeyList> kList{
    "/gpgkey.GPGKeyService/List", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/gpgkeys", ""}}};
// {keyID} follows the codec name of the field, not the C++ member name key_id.
inline constexpr grpc::Method<GnuPGPublicKeyQuery, v1alpha1::GnuPGPublicKey> kGet{
    "/gpgkey.GPGKeyService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/gpgkeys/{keyID}", ""}}};
// The rule's third value, "publickey", is the codec name of the request's key field; upsert lies
// outside that field.
inline constexpr grpc::Method<GnuPGPublicKeyCreateRequest, GnuPGPublicKeyCreateResponse> kCreate{
    "/gpgkey.GPGKeyService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/gpgkeys", "publickey"}}};
// Shares its path with kList and kCreate, so only the HTTP verb tells the three apart.
inline constexpr grpc::Method<GnuPGPublicKeyQuery, GnuPGPublicKeyResponse> kDelete{
    "/gpgkey.GPGKeyService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/gpgkeys", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 4> kMethods = {
    kList.info, kGet.info, kCreate.info, kDelete.info};

}  // namespace vuvedu::apiclient::gpgkey
