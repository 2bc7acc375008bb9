/*
 * Parses the embedded OpenAPI text once and builds the kind parser from that same document;
 * function statics own both, so references into them outlive the returned pointers.
 */
#include "engine/pkg/utils/kube/scheme/scheme.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vuvedu::engine::scheme {

std::shared_ptr<const nlohmann::json> OpenAPIDocumentJSON() {
  static const std::shared_ptr<const nlohmann::json> doc = [] {
    // Without exceptions, bad text yields a discarded value, tested below.
    auto parsed =
        std::make_shared<nlohmann::json>(nlohmann::json::parse(OpenAPIDocument(), nullptr, false));
    if (parsed->is_discarded()) {
      std::fprintf(stderr, "Failed to parse schema: the embedded document is not JSON\n");
      std::abort();
    }
    return parsed;
  }();
  return doc;
}

std::shared_ptr<const smd::openapi::GvkParser> StaticParser() {
  static std::once_flag once;
  static std::shared_ptr<const smd::openapi::GvkParser> parser;
  std::call_once(once, [] {
    // Ends the process, so each dereference after a check sees a good result.
    auto fail = [](const std::string& message) {
      std::fprintf(stderr, "Failed to parse schema: %s\n", message.c_str());
      std::abort();
    };
    auto models = smd::openapi::Models::FromDocument(OpenAPIDocumentJSON());
    if (!models) fail(models.error().message());
    smd::openapi::UniqueModels unique = smd::openapi::MakeUniqueModels(*models);
    auto built = smd::openapi::GvkParser::New(unique.models);
    if (!built) fail(built.error().message());
    parser = std::move(*built);
  });
  return parser;
}

}  // namespace vuvedu::engine::scheme
