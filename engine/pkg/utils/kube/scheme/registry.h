// The registry of built-in kinds: what the typed API of a built-in kind accepts, how it writes
// values, which defaults the API server fills in, and the patch metadata of its fields.
//
//   if (scheme::IsKnownKind(gvk)) {
//     auto typed = scheme::DecodeStrict(object);   // unknown fields are errors
//     scheme::SetDefaults(*typed);
//   }
//
// Kinds are those of the compiled-in OpenAPI definitions (scheme.h); objects are unstructured
// JSON throughout.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "platform/kube/object.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::scheme {

// True when a built-in definition claims the group/version/kind.
bool IsKnownKind(const vuvedu::kube::GroupVersionKind& gvk);

// The patch metadata of a built-in kind; none for kinds the registry does not know.
std::optional<strategicpatch::PatchMeta> PatchMetaFor(const vuvedu::kube::GroupVersionKind& gvk);

// Decodes `object` against its kind's definition and returns it in the typed API's canonical
// encoding: quantities in canonical form, int-or-string and times as written by the API,
// integers without a fraction. A field the definition does not have fails with
// `unknown field "<path>"`, a value of the wrong type with a message naming the path. Fails for
// kinds the registry does not know ("no kind %v is registered").
errors::Result<nlohmann::json> DecodeStrict(const nlohmann::json& object);

// DecodeStrict without a copy: `object` becomes what DecodeStrict would return. On failure it
// is left as it was.
errors::Status DecodeStrictInPlace(nlohmann::json& object);

// The same without the strictness: fields the definition does not have are dropped.
errors::Result<nlohmann::json> Decode(const nlohmann::json& object);

// Whether Decode would succeed, without building its result.
errors::Status CheckDecodes(const nlohmann::json& object);

// Fills in, in place, the defaults the API server sets on objects of the kinds deployments meet
// (Deployment, StatefulSet, DaemonSet, ReplicaSet, Job, CronJob, Pod, pod templates,
// containers and their ports, Service); other kinds are left alone.
void SetDefaults(nlohmann::json& object);

// `object` converted to `version` of its own group, when both versions are built in and the
// conversion is a rename of the version (the same definition shape); otherwise an error.
errors::Result<nlohmann::json> ConvertToVersion(const nlohmann::json& object,
                                                const std::string& version);

}  // namespace vuvedu::engine::scheme
