#include "util/resource/resource.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace vuvedu::resource {
namespace {

// A decimal integer as Go's ParseInt reads it: an optional sign and digits only; out of range
// clamps to the nearest end, anything else is 0.
int64_t ParseRevision(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return 0;
  }
  return std::strtoll(text.c_str(), nullptr, 10);  // clamps to the range when out of it
}

}  // namespace

int64_t GetRevision(const nlohmann::json* object) {
  if (object == nullptr || !object->is_object()) return 0;
  auto meta = object->find("metadata");
  if (meta != object->end() && meta->is_object()) {
    auto annotations = meta->find("annotations");
    if (annotations != meta->end() && annotations->is_object()) {
      for (const char* key :
           {"deployment.kubernetes.io/revision", "rollout.dovivudu.re/revision"}) {
        auto value = annotations->find(key);
        if (value != annotations->end()) {
          return value->is_string() ? ParseRevision(value->get<std::string>()) : 0;
        }
      }
    }
  }
  auto revision = object->find("revision");
  if (revision != object->end() && revision->is_number_integer()) return revision->get<int64_t>();
  return 0;
}

}  // namespace vuvedu::resource
