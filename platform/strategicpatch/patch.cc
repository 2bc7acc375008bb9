/*
 * Defines the four entry points for creating and applying patches. Each ignores its arguments and
 * returns the error "not built yet", so a caller has to test the result before reading a value
 * from it.
 */
#include <nlohmann/json.hpp>

#include "platform/strategicpatch/strategicpatch.h"

namespace vuvedu::strategicpatch {

using nlohmann::json;

errors::Result<json> CreateTwoWayMergePatch(const json&, const json&, const PatchMeta&) {
  return errors::Fail("not built yet");
}
errors::Result<json> CreateThreeWayMergePatch(const json&, const json&, const json&,
                                              const PatchMeta&, bool) {
  return errors::Fail("not built yet");
}
errors::Result<json> StrategicMergePatch(const json&, const json&, const PatchMeta&) {
  return errors::Fail("not built yet");
}
errors::Result<std::string> StrategicMergePatchText(std::string_view, std::string_view,
                                                    const PatchMeta&) {
  return errors::Fail("not built yet");
}

}  // namespace vuvedu::strategicpatch
