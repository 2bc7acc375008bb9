/*
 * Walks two parsed JSON values side by side and turns the names leading to their differences into
 * an error message. One path vector is shared by the whole recursion and copied to the output at
 * each difference, so each level must pop what it pushed.
 */
#include "util/vorn/record_diff.h"

#include <nlohmann/json.hpp>
#include <set>

#include "util/gofmt/gofmt.h"

namespace vuvedu::vorn {
namespace {

using nlohmann::json;

// For {a:{b:1,c:2}} against {a:{b:3,c:4}} the output is a, b, a, c. A difference at the top value
// itself has an empty path and adds nothing.
void CollectDifferences(const json& a, const json& b, std::vector<std::string>& path,
                        std::vector<std::string>& out) {
  auto differ_here = [&] { out.insert(out.end(), path.begin(), path.end()); };
  if (a.is_object() && b.is_object()) {
    // The set joins the names of both sides, so a member they share is visited once.
    std::set<std::string> names;
    for (const auto& [name, _] : a.items()) names.insert(name);
    for (const auto& [name, _] : b.items()) names.insert(name);
    for (const auto& name : names) {
      auto ia = a.find(name);
      auto ib = b.find(name);
      path.push_back(name);
      if (ia == a.end() || ib == b.end()) {
        differ_here();
      } else {
        CollectDifferences(*ia, *ib, path, out);
      }
      path.pop_back();
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      path.push_back(std::to_string(i));
      if (i >= a.size() || i >= b.size()) {
        differ_here();
      } else {
        CollectDifferences(a[i], b[i], path, out);
      }
      path.pop_back();
    }
    return;
  }
  // Also reached when the kinds differ, such as an object against a list, which counts as one
  // difference without descending.
  if (a != b) differ_here();
}

}  // namespace

errors::Result<std::vector<std::string>> GetDifferentPathsBetweenJSON(std::string_view a,
                                                                      std::string_view b) {
  json left = json::parse(a, nullptr, false);
  json right = json::parse(b, nullptr, false);
  if (left.is_discarded() || right.is_discarded()) {
    return errors::Fail("error during diff: the values are not JSON");
  }
  std::vector<std::string> path;
  std::vector<std::string> out;
  CollectDifferences(left, right, path, out);
  return out;
}

std::string SpecIsDifferentErrorMessage(std::string_view entity,
                                        const errors::Result<std::vector<std::string>>& paths) {
  std::string message = gofmt::Sprintf(
      "existing %s spec is different; use upsert flag to force update", std::string(entity));
  // Two different scalars at the top give an empty list, so the message then ends without keys.
  if (!paths || paths->empty()) return message;
  std::string joined;
  for (const auto& p : *paths) {
    if (!joined.empty()) joined += ",";
    joined += p;
  }
  return gofmt::Sprintf("%s; difference in keys %q", message, joined);
}

}  // namespace vuvedu::vorn
