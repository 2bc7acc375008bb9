/*
 * Sends a change of an application's spec as a JSON patch. If the refusal may come from a stale
 * read, it fetches the application again, lets the caller redo the edit and sends a new patch.
 */
#include "cmd/vuvedu/commands/app_spec_change.h"

#include <nlohmann/json.hpp>

#include "pkg/apiclient/application/application.h"
#include "pkg/codec/codec.h"
#include "platform/jsonpatch/jsonpatch.h"
#include "util/grpc/service_client.h"

namespace vuvedu::commands {

namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Counts all sends, the first included, as `sent` starts at 1.
constexpr int kMaxPatches = 10;

// The refusals of a patch that a newer version of the application can explain.
bool MayBeOutOfDate(const errors::Error& err) {
  const errors::Code code = errors::CodeOf(err);
  return code == errors::Code::kAborted || code == errors::Code::kFailedPrecondition;
}

}  // namespace

errors::Result<v1alpha1::Application> SendSpecChange(
    const context::Context& ctx, const grpc::ServiceClient& apps, const v1alpha1::Application& read,
    const v1alpha1::ApplicationSpec& changed, std::optional<bool> validate,
    const std::string& app_namespace, const RemakeSpecChange& remake) {
  v1alpha1::Application base = read;
  v1alpha1::ApplicationSpec spec = changed;
  for (int sent = 1;; ++sent) {
    // Only the differences between the two specs are sent, so fields this change leaves alone are
    // not overwritten with old values.
    nlohmann::json patch = jsonpatch::CreateJSONPatch(codec::ToJSONValue(base.spec),
                                                      codec::ToJSONValue(spec), "/spec");
    auto patched = apps.Call(ctx, appsvc::kPatch,
                             appsvc::ApplicationPatchRequest{.name = base.metadata.name,
                                                             .patch = patch.dump(),
                                                             .patch_type = "json",
                                                             .app_namespace = app_namespace,
                                                             .validate = validate});
    if (patched || !remake || sent == kMaxPatches || !MayBeOutOfDate(patched.error())) {
      return patched;
    }
    auto latest = apps.Call(
        ctx, appsvc::kGet,
        appsvc::ApplicationQuery{.name = base.metadata.name, .app_namespace = app_namespace});
    // An unchanged resource version means that the refusal had another cause, so repeating would
    // not help. The caller gets the original refusal, even when it was the fetch that failed.
    if (!latest || latest->metadata.resource_version == base.metadata.resource_version) {
      return patched;
    }
    base = std::move(*latest);
    // The edit runs on a copy, so `base` remains the old side of the next comparison.
    v1alpha1::Application remade = base;
    // The callback found nothing left to change, so the fresh application is returned as a success
    // without another patch.
    if (!remake(remade)) return base;
    spec = std::move(remade.spec);
  }
}

}  // namespace vuvedu::commands
