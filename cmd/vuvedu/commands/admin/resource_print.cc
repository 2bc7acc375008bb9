/*
 * Prints resources as JSON or YAML, either to standard output or into a file that is replaced.
 * getOutWriter picks the destination and PrintResources writes to the stream it is given, after
 * stripping fields and turning v1 Secrets into readable text. Close has to be called at the end to
 * learn whether a file was fully written. removeServerMetadata is a separate step that
 * PrintResources does not take.
 */
#include "cmd/vuvedu/commands/admin/resource_print.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "util/base64/base64.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::commands::admin {

using nlohmann::json;

std::ostream& OutWriter::writer() { return file_ ? static_cast<std::ostream&>(*file_) : std::cout; }

errors::Status OutWriter::Close() {
  if (!file_) {
    std::cout.flush();
    return {};
  }
  file_->flush();
  // Buffered data may fail only when flushed, so the state is read after the flush and before the
  // stream is dropped.
  const bool failed = file_->fail();
  file_->close();
  file_.reset();
  if (failed) return errors::Fail("failed to write {}", path_);
  return {};
}

errors::Result<OutWriter> getOutWriter(bool inline_, const std::string& path) {
  if (!inline_) return OutWriter();
  if (path.empty()) return errors::Fail("the file path must be specified using flag '--file'");
  const std::string backup = path + ".back";
  // The old content is kept under the new name, deploy.yaml as deploy.yaml.back, before the path
  // is created afresh. The file must therefore exist already, or the rename fails.
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    return errors::Fail("rename {} {}: {}", path, backup, std::strerror(errno));
  }
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!*file) return errors::Fail("open {}: {}", path, std::strerror(errno));
  return OutWriter(std::move(file), path);
}

errors::Result<json> omitFields(json resource) {
  if (!resource.is_object()) {
    return errors::Fail("a resource must be a JSON object, not {}", resource.type_name());
  }
  // Erasing a key that is absent does nothing, so resources without these fields pass unchanged.
  resource.erase("status");
  if (auto md = resource.find("metadata"); md != resource.end() && md->is_object()) {
    md->erase("creationTimestamp");
    md->erase("namespace");
  }
  return resource;
}

void removeServerMetadata(json& object) {
  if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
    for (const char* key : {"uid", "resourceVersion", "generation", "managedFields"}) md->erase(key);
  }
}

void convertSecretData(json& secret) {
  secret["kind"] = "Secret";
  secret["apiVersion"] = "v1";
  json text = json::object();
  if (auto data = secret.find("data"); data != secret.end() && data->is_object()) {
    for (const auto& [key, value] : data->items()) {
      if (!value.is_string()) continue;
      const auto& encoded = value.get_ref<const std::string&>();
      // Text that does not decode is kept as it stands: aGVsbG8= becomes hello, while a value that
      // is not base64 is shown unaltered.
      auto decoded = base64::Decode(encoded);
      // Bytes that are not UTF-8 print as U+FFFD, as JSON output would show them anyway.
      text[key] = json::parse(json(decoded ? *decoded : encoded)
                                  .dump(-1, ' ', false, json::error_handler_t::replace))
                      .get<std::string>();
    }
  }
  secret["stringData"] = std::move(text);
  secret.erase("data");
}

errors::Status PrintResources(std::string_view format, std::ostream& out,
                              std::vector<json> resources) {
  json list = json::array();
  for (auto& resource : resources) {
    // A missing apiVersion counts as v1; a Secret kind of another group is not converted.
    if (resource.is_object() && resource.value("kind", "") == "Secret" &&
        resource.value("apiVersion", "v1") == "v1") {
      convertSecretData(resource);
    }
    auto filtered = omitFields(std::move(resource));
    if (!filtered) {
      return errors::Fail(
          errors::Wrap(filtered.error(), "error omitting filtered fields from the resource"));
    }
    list.push_back(std::move(*filtered));
  }
  // One resource alone, none as null (an absent list), more as a list.
  json value = list.size() == 1 ? std::move(list[0]) : list.empty() ? json(nullptr) : list;
  if (format == "json") {
    std::string text;
    try {
      text = value.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return errors::Fail(
          errors::Wrap(errors::Error(jsonread::LibraryMessage(e.what())), "error marshaling json"));
    }
    out << text << "\n";
  } else if (format == "yaml") {
    std::string text;
    try {
      text = yaml::ToYAML(value);
    } catch (const std::exception& e) {
      return errors::Fail(
          errors::Wrap(errors::Error(jsonread::LibraryMessage(e.what())), "error marshaling yaml"));
    }
    // The YAML text ends in its own newline, unlike the JSON text above.
    out << text;
  } else {
    return errors::Fail(errors::Error(gofmt::Sprintf("unknown output format: %s", format)));
  }
  // Stream writes do not throw by default, so a failed one shows only in the stream's state.
  if (!out) return errors::Fail("failed to write the output");
  return {};
}

}  // namespace vuvedu::commands::admin
