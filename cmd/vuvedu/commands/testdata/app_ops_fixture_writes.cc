// The loopback server of AppOpsTest: the requests that change an application.
#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"

namespace vuvedu::commands {

using nlohmann::json;

// Registers on the registry the harness serves, so it has to run before the fixture starts
// `harness_`. The handlers that touch fixture fields hold `mu_` while doing so. Apart from the
// patch handler, which builds its reply from `app_`, they answer with an empty or echoed message.
void AppOpsTest::RegisterWriteHandlers() {
  auto& r = harness_.registry();
  r.Unary(appsvc::kPatchResource,
          [this](grpc::ServerCall&, const appsvc::ApplicationResourcePatchRequest& q)
              -> errors::Result<appsvc::ApplicationResourceResponse> {
            std::lock_guard lock(mu_);
            resource_patches_.push_back(q);
            return appsvc::ApplicationResourceResponse{};
          });
  r.Unary(appsvc::kDeleteResource,
          [this](grpc::ServerCall&, const appsvc::ApplicationResourceDeleteRequest& q)
              -> errors::Result<appsvc::ApplicationResponse> {
            std::lock_guard lock(mu_);
            resource_deletes_.push_back(q);
            return appsvc::ApplicationResponse{};
          });
  // The answer depends on the kind alone: a Deployment offers "restart" and a disabled "pause", an
  // Application offers "refresh", and another kind gets an empty list rather than an error. No
  // lock is taken because no field is touched.
  r.Unary(appsvc::kListResourceActions,
          [](grpc::ServerCall&, const appsvc::ApplicationResourceRequest& q)
              -> errors::Result<appsvc::ResourceActionsListResponse> {
            appsvc::ResourceActionsListResponse resp;
            if (q.kind == "Deployment")
              resp.actions = {{.name = "restart"}, {.name = "pause", .disabled = true}};
            if (q.kind == "Application") resp.actions = {{.name = "refresh"}};
            return resp;
          });
  r.Unary(appsvc::kRunResourceActionV2,
          [this](grpc::ServerCall&, const appsvc::ResourceActionRunRequestV2& q)
              -> errors::Result<appsvc::ApplicationResponse> {
            std::lock_guard lock(mu_);
            // With `v2_` false the call fails before it is recorded, as on a server that lacks the
            // method. `runs_v2_` then stays empty, and a client that falls back to the older call
            // shows up in `runs_v1_`.
            if (!v2_)
              return std::unexpected(errors::Error(errors::Code::kUnimplemented, "unknown method"));
            runs_v2_.push_back(q);
            return appsvc::ApplicationResponse{};
          });
  r.Unary(appsvc::kRunResourceAction,
          [this](grpc::ServerCall&, const appsvc::ResourceActionRunRequest& q)
              -> errors::Result<appsvc::ApplicationResponse> {
            std::lock_guard lock(mu_);
            runs_v1_.push_back(q);
            return appsvc::ApplicationResponse{};
          });
  r.Unary(
      appsvc::kUpdate,
      [this](grpc::ServerCall&,
             const appsvc::ApplicationUpdateRequest& q) -> errors::Result<v1alpha1::Application> {
        std::lock_guard lock(mu_);
        updates_.push_back(q);
        // Echoes the application from the request, which must be set because it is dereferenced.
        // `app_` is left alone.
        return *q.application;
      });
  r.Unary(
      appsvc::kPatch,
      [this](grpc::ServerCall&,
             const appsvc::ApplicationPatchRequest& q) -> errors::Result<v1alpha1::Application> {
        std::lock_guard lock(mu_);
        // Recorded before the patch is tried, so a patch that fails is in `patches_` but not in
        // `patched_`. Each one applies to the same `app_`: two patches in a row give two
        // independent results, not a cumulative one.
        patches_.push_back(q);
        auto result = ApplyPatch(app_, q);
        if (result) patched_.push_back(*result);
        return result;
      });
  r.Unary(appsvc::kTerminateOperation,
          [this](grpc::ServerCall&, const appsvc::OperationTerminateRequest& q)
              -> errors::Result<appsvc::OperationTerminateResponse> {
            std::lock_guard lock(mu_);
            terminates_.push_back(q);
            return appsvc::OperationTerminateResponse{};
          });
}

}  // namespace vuvedu::commands
