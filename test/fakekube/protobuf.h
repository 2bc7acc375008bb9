// Kubernetes protobuf request bodies, for the kinds whose clients in kubectl send them that way
// (the typed RBAC clients of `kubectl auth reconcile`): roles, cluster roles and their bindings.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vuvedu::fakekube {

// True for the protobuf content type.
bool IsProtobuf(std::string_view content_type);

// The object of a protobuf body ("k8s\0" and a runtime.Unknown envelope) as JSON; nullopt for
// a malformed body or a kind the fake does not decode.
std::optional<nlohmann::json> DecodeProtobufObject(std::string_view body);

}  // namespace vuvedu::fakekube
