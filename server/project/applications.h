// The applications of one project, as the project service weighs a change of the project
// against them: every application of the namespace listed through the API, and the desired
// state of those whose project is the one asked for ("default" for those that name none).
//
//   auto specs = project::ListProjectApplications(ctx, *app_client, "vorncd", "team");
//   if (!specs) return std::unexpected(specs.error());   // the API's error, unchanged
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/application.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::server::project {

// Only the `spec` of the matching applications is decoded; the rest of every object is never
// looked at. Errors: the list's, or a desired state that does not decode.
errors::Result<std::vector<::vuvedu::application::v1alpha1::ApplicationSpec>>
ListProjectApplications(const context::Context& ctx, const kube::DynamicClient& client,
                        const std::string& ns, const std::string& project);

}  // namespace vuvedu::server::project
