/*
 * Sends a spec change as a JSON patch, in a loop that ends with an answer or moves the change to a
 * newer version of the application. The patch is the difference between `base` and `spec`, so a
 * retry must replace both from the same read. After a success, the patch itself shows which named
 * items it appended; if the answer holds one of them twice, SendSpecChange calls itself to send
 * the removal, with the same cleanup step as its `remake`.
 */
#include "cmd/vuvedu/commands/app_change.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/codec/codec.h"
#include "platform/jsonpatch/create.h"
#include "util/grpc/service_client.h"

namespace vuvedu::commands {

namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Counts the patches of one SendSpecChange call; the cleanup call starts its own count.
constexpr int kMaxPatches = 10;

// The refusals of a patch that a newer version of the application can explain.
bool MayBeOutOfDate(const errors::Error& err) {
  const errors::Code code = errors::CodeOf(err);
  return code == errors::Code::kAborted || code == errors::Code::kFailedPrecondition;
}

// An item that a patch appends, by name, to a list of the application's spec where the
// version read had none of that name.
struct Appended {
  nlohmann::json::json_pointer list;  // within the application's spec
  nlohmann::json name;
};

std::vector<Appended> AppendedByName(const nlohmann::json& patch, const nlohmann::json& read) {
  constexpr std::string_view kSpec = "/spec", kEnd = "/-";
  std::vector<Appended> out;
  for (const auto& op : patch) {
    // For "/spec/source/helm/parameters/-" the list pointer becomes "/source/helm/parameters": the
    // prefix goes because the callers look it up in the spec alone, the "/-" because it means the
    // end of the list and names no item.
    const std::string& path = op.at("path").get_ref<const std::string&>();
    const auto value = op.find("value");
    if (op.at("op") != "add" || !path.starts_with(kSpec) || !path.ends_with(kEnd) ||
        value == op.end() || !value->is_object()) {
      continue;
    }
    const auto name = value->find("name");
    if (name == value->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      continue;
    }
    nlohmann::json::json_pointer list(
        path.substr(kSpec.size(), path.size() - kSpec.size() - kEnd.size()));
    // A name that the list already held is left out, since a later cleanup would delete items that
    // were there before this patch. A list missing from the version read counts as holding no
    // names.
    if (read.contains(list) && read.at(list).is_array()) {
      const auto& items = read.at(list);
      if (std::any_of(items.begin(), items.end(), [&](const nlohmann::json& item) {
            return item.is_object() && item.value("name", nlohmann::json()) == *name;
          })) {
        continue;
      }
    }
    out.push_back({std::move(list), *name});
  }
  return out;
}

// Keeps only the last item of each appended name in `spec`; true when it removed any.
bool KeepLastOfEachName(nlohmann::json& spec, const std::vector<Appended>& appended) {
  bool removed = false;
  for (const auto& a : appended) {
    if (!spec.contains(a.list) || !spec.at(a.list).is_array()) continue;
    auto& items = spec.at(a.list);
    auto named = [&](const nlohmann::json& item) {
      return item.is_object() && item.value("name", nlohmann::json()) == a.name;
    };
    auto last = std::find_if(items.rbegin(), items.rend(), named);
    if (last == items.rend()) continue;
    // base() of a reverse iterator points one past the item found, hence the prev. For names [a,
    // b, a] and the name a, `keep` is 2.
    const auto keep = std::prev(last.base()) - items.begin();
    // Walks down from the item before `keep`, so an erase shifts only items already looked at. In
    // [a, b, a] index 1 stays and index 0 goes, leaving [b, a].
    for (auto i = keep; i-- > 0;) {
      if (named(items[i])) {
        items.erase(items.begin() + i);
        removed = true;
      }
    }
  }
  return removed;
}

}  // namespace

errors::Result<v1alpha1::Application> SendSpecChange(
    const context::Context& ctx, const grpc::ServiceClient& apps, const v1alpha1::Application& read,
    const v1alpha1::ApplicationSpec& changed, std::optional<bool> validate,
    const std::string& app_namespace, const RemakeSpecChange& remake) {
  v1alpha1::Application base = read;
  v1alpha1::ApplicationSpec spec = changed;
  for (int sent = 1;; ++sent) {
    nlohmann::json patch = jsonpatch::CreateJSONPatch(codec::ToJSONValue(base.spec),
                                                      codec::ToJSONValue(spec), "/spec");
    auto patched = apps.Call(ctx, appsvc::kPatch,
                             appsvc::ApplicationPatchRequest{.name = base.metadata.name,
                                                             .patch = patch.dump(),
                                                             .patch_type = "json",
                                                             .app_namespace = app_namespace,
                                                             .validate = validate});
    if (patched) {
      // Two writers that add an item of one name at the same moment both append it; the one
      // that sees both wrote last and keeps its own.
      const auto appended = AppendedByName(patch, codec::ToJSONValue(base.spec));
      if (appended.empty()) return patched;
      // Captures `appended` by value because it is also handed on as `remake`. It answers false,
      // with `app` untouched, when there is no duplicate or the reduced spec does not decode.
      auto dedupe = [appended](v1alpha1::Application& app) {
        nlohmann::json json = codec::ToJSONValue(app.spec);
        if (!KeepLastOfEachName(json, appended)) return false;
        auto decoded = codec::FromJSONValue<v1alpha1::ApplicationSpec>(json);
        if (!decoded) return false;
        app.spec = std::move(*decoded);
        return true;
      };
      // Works on a copy: `*patched` must stay as the server answered, as it is the base of the
      // second patch.
      v1alpha1::Application deduped = *patched;
      if (!dedupe(deduped)) return patched;
      return SendSpecChange(ctx, apps, *patched, deduped.spec, validate, app_namespace, dedupe);
    }
    if (!remake || sent == kMaxPatches || !MayBeOutOfDate(patched.error())) return patched;
    auto latest = apps.Call(
        ctx, appsvc::kGet,
        appsvc::ApplicationQuery{.name = base.metadata.name, .app_namespace = app_namespace});
    // An unchanged resource version means that no other writer caused the refusal, so the same
    // patch would meet it again. If the read itself fails, the caller still gets the refusal and
    // not the read's error.
    if (!latest || latest->metadata.resource_version == base.metadata.resource_version) {
      return patched;
    }
    base = std::move(*latest);
    // `remake` edits a copy, so `base` stays as read and the next patch holds only the command's
    // change.
    v1alpha1::Application remade = base;
    if (!remake(remade)) return base;
    spec = std::move(remade.spec);
  }
}

}  // namespace vuvedu::commands
