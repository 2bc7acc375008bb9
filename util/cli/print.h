// The shared printers of one object or a list as JSON or YAML, and the normaliser of command
// example texts.
//
//   CheckError(cli::PrintResource(app_json, output));          // "json" or "yaml"
//   CheckError(cli::PrintResourceList(apps_json, output, true));
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/errors/errors.h"

namespace vuvedu::cli {

// Prints `object` on `out`: "json" indented by two blanks with a final newline (keys in the
// object's own order: declaration order for records encoded as ordered_json, sorted for
// free-form maps); "yaml" in block style with sorted keys (ends with a newline). Any other
// format fails with "unknown output format: <format>".
errors::Status PrintResource(const nlohmann::json& object, std::string_view format,
                             std::ostream& out = std::cout);
errors::Status PrintResource(const nlohmann::ordered_json& object, std::string_view format,
                             std::ostream& out = std::cout);

// Prints a list: with `single` set and exactly one element, the element alone; an empty list
// as "[]"; otherwise as PrintResource does. A value that is not a list is printed as it is.
errors::Status PrintResourceList(const nlohmann::json& list, std::string_view format, bool single,
                                 std::ostream& out = std::cout);
errors::Status PrintResourceList(const nlohmann::ordered_json& list, std::string_view format,
                                 bool single, std::ostream& out = std::cout);

// Prints a list element by element, exactly as PrintResourceList(list, format, false) prints
// the whole list, for lists too long to hold as one JSON value: Add each element, then End.
//
//   cli::ResourceListPrinter printer(output);
//   for (...) CheckError(printer.Add(nlohmann::ordered_json::parse(codec::ToJSON(item))));
//   CheckError(printer.End());
class ResourceListPrinter {
 public:
  // A format other than "json" and "yaml" fails in Add and End with
  // "unknown output format: <format>".
  explicit ResourceListPrinter(std::string_view format, std::ostream& out = std::cout);
  errors::Status Add(const nlohmann::ordered_json& element);
  errors::Status End();

 private:
  std::string format_;
  std::ostream& out_;
  size_t count_ = 0;
};

// Normalises a command's example text: trimmed, each line trimmed and indented by two blanks.
// The empty text stays empty.
std::string Examples(std::string_view text);

}  // namespace vuvedu::cli
