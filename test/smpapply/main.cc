// Reads one case a line, {"object": {...}, "patch": {...}}, and writes one line for each: the
// object with the patch applied with its kind's built-in patch metadata, as compact JSON with
// sorted keys, or "!" and the error message as a JSON text. kubectl gives the same for the same
// object and patch (`kubectl patch --local -f object.json --type strategic -p PATCH -o json`), so a
// script can hold generated cases against both.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/kube/object.h"
#include "platform/strategicpatch/strategicpatch.h"

int main() {
  using nlohmann::json;
  std::string line;
  while (std::getline(std::cin, line)) {
    json item = json::parse(line, nullptr, false);
    if (item.is_discarded() || !item.is_object()) {
      std::cout << "!unreadable case\n";
      continue;
    }
    const json& object = item["object"];
    auto meta = vuvedu::engine::scheme::PatchMetaFor(vuvedu::kube::GroupVersionKindOf(object));
    auto out = vuvedu::strategicpatch::StrategicMergePatch(
        object, item["patch"], meta ? *meta : vuvedu::strategicpatch::PatchMeta());
    if (out) {
      std::cout << out->dump() << '\n';
    } else {
      std::cout << '!' << json(out.error().message()).dump() << '\n';
    }
  }
  return 0;
}
