// Sending a command's change of one application's spec (`app set`, `app unset`, `app edit`,
// `app add-source`, `app remove-source`) so that what others changed meanwhile stays.
//
//   auto app = GetApp(...);                       // the application as read
//   v1alpha1::Application changed = app;
//   Change(changed);                              // the command's own change
//   auto sent = SendSpecChange(ctx, apps, app, changed.spec, validate, ns,
//                              [&](v1alpha1::Application& latest) { return Change(latest); });
//   cli::CheckError(sent);
//
// The change travels as a JSON patch of just what the command changed (jsonpatch::
// CreateJSONPatch from the application's spec as read to its changed form), which the application
// service's Patch applies to the latest stored application: two users who change different fields,
// or add different Helm parameters, both keep their change; two who change the same field end with
// the later one's value. Where the patch depends on what was read (a list item by its position,
// a map it creates) and another writer changed that meanwhile, the patch is refused; the command
// then reads the application again and makes its change anew on the latest version, as it would
// if it had started then. Two users who add an item of the same name (a new Helm parameter) at
// the same moment both append it: the one whose answer shows both wrote last, and removes the
// other's, so that the later value stays as for any other field.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::grpc {
class ServiceClient;
}  // namespace vuvedu::grpc

namespace vuvedu::commands {

// Makes the command's change again on `latest` (in place); false when nothing is left to
// change there. It may end the process as the command's own checks do.
using RemakeSpecChange = std::function<bool(application::v1alpha1::Application& latest)>;

// Sends the change from `read`'s spec to `changed` with Patch (`validate` as the request's,
// unset: the server's default) for the application `read` in `app_namespace`; the patched
// application, or the call's error. A refusal because the application changed since it was read
// (Aborted, FailedPrecondition, when a fresh read shows a newer version) is met by reading it
// again and sending what `remake` makes of that version, up to 10 patches in all; without
// `remake` the refusal is returned. When `remake` finds nothing left to change, the answer is
// the latest application, unchanged. An item the patch appended by a name that the list did not
// hold, and that the answer shows more than once, is then kept only as the last one (a second
// patch, sent the same way).
errors::Result<application::v1alpha1::Application> SendSpecChange(
    const context::Context& ctx, const grpc::ServiceClient& apps,
    const application::v1alpha1::Application& read,
    const application::v1alpha1::ApplicationSpec& changed, std::optional<bool> validate,
    const std::string& app_namespace, const RemakeSpecChange& remake = nullptr);

}  // namespace vuvedu::commands
