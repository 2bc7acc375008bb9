/*
 * Writes JSON values as indented JSON or block YAML, either whole or one list element at a time.
 * The public overloads for sorted and insertion-ordered objects feed the same two templates,
 * PrintList choosing what to print and Print doing the writing. ResourceListPrinter produces the
 * same bytes piecemeal: its element count decides the separators, so End must follow the last Add.
 * Examples is a separate text helper.
 */
#include "util/cli/print.h"

#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/cli/trim.h"
#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/yaml/yaml.h"

namespace vuvedu::cli {
namespace {

// `what` appears only in the YAML conversion error, as in "unable to marshal resource to yaml".
template <typename Json>
errors::Status Print(const Json& object, std::string_view format, std::ostream& out,
                     std::string_view what) {
  if (format == "json") {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    out << object.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else if (format == "yaml") {
    std::string text;
    try {
      if constexpr (std::is_same_v<Json, nlohmann::json>) {
        text = yaml::ToYAML(object);
      } else {
        // The round trip through text turns an ordered object into nlohmann::json, which sorts its
        // keys: name, id comes out as id, name.
        text = yaml::ToYAML(nlohmann::json::parse(
            object.dump(-1, ' ', false, Json::error_handler_t::replace)));
      }
    } catch (const std::exception& e) {
      return errors::Fail(errors::Wrap(errors::Error(jsonread::LibraryMessage(e.what())),
                                       "unable to marshal {} to yaml", what));
    }
    // Written only once the conversion has succeeded, so a failure leaves no partial output.
    out << text;
  } else {
    return errors::Fail(errors::Error(gofmt::Sprintf("unknown output format: %s", format)));
  }
  return {};
}

template <typename Json>
errors::Status PrintList(const Json& list, std::string_view format, bool single,
                         std::ostream& out) {
  // The array check comes first because size() on an object counts its keys, and a one-key object
  // must not be taken for a one-element list.
  if (list.is_array()) {
    if (single && list.size() == 1) return Print(list[0], format, out, "resource");
    if (list.empty()) return Print(Json::array(), format, out, "resource");
  }
  return Print(list, format, out, "resources");
}

}  // namespace

errors::Status PrintResource(const nlohmann::json& object, std::string_view format,
                             std::ostream& out) {
  return Print(object, format, out, "resource");
}

errors::Status PrintResource(const nlohmann::ordered_json& object, std::string_view format,
                             std::ostream& out) {
  return Print(object, format, out, "resource");
}

errors::Status PrintResourceList(const nlohmann::json& list, std::string_view format, bool single,
                                 std::ostream& out) {
  return PrintList(list, format, single, out);
}

errors::Status PrintResourceList(const nlohmann::ordered_json& list, std::string_view format,
                                 bool single, std::ostream& out) {
  return PrintList(list, format, single, out);
}

// Keeps a reference to `out`, so the stream must outlive the printer.
ResourceListPrinter::ResourceListPrinter(std::string_view format, std::ostream& out)
    : format_(format), out_(out) {}

errors::Status ResourceListPrinter::Add(const nlohmann::ordered_json& element) {
  using Json = nlohmann::ordered_json;
  if (format_ == "json") {
    // An element of an array dumped with an indent of 2 is its own dump, indented once more.
    std::string text = element.dump(2, ' ', false, Json::error_handler_t::replace);
    // An element is left without a final newline; the next Add or End supplies it, after a comma
    // if more follows.
    out_ << (count_ == 0 ? "[\n  " : ",\n  ");
    size_t start = 0;
    // Each newline in the dump is layout, since newlines inside strings are escaped, so two blanks
    // can follow every one. The line `  "a": 1` of an object thus ends up indented by four.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out_.write(text.data() + start, static_cast<std::streamsize>(nl + 1 - start));
      out_ << "  ";
    }
    out_.write(text.data() + start, static_cast<std::streamsize>(text.size() - start));
  } else if (format_ == "yaml") {
    // A one-element sequence is written exactly as that element within the whole sequence.
    auto list = nlohmann::json::array();
    list.push_back(
        nlohmann::json::parse(element.dump(-1, ' ', false, Json::error_handler_t::replace)));
    if (auto st = Print(list, format_, out_, "resources"); !st) return st;
  } else {
    return errors::Fail(errors::Error(gofmt::Sprintf("unknown output format: %s", format_)));
  }
  // Reached only after a successful write. With an unknown format the count stays 0, so End goes
  // to Print and reports the same error.
  ++count_;
  return {};
}

errors::Status ResourceListPrinter::End() {
  // No bracket has been opened yet, so the empty array is printed whole, as "[]".
  if (count_ == 0) return Print(nlohmann::ordered_json::array(), format_, out_, "resource");
  if (format_ == "json") out_ << "\n]\n";
  return {};
}

std::string Examples(std::string_view text) {
  if (text.empty()) return "";
  std::string_view trimmed = TrimSpace(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = trimmed.find('\n', start);
    std::string_view line = trimmed.substr(start, end == std::string_view::npos ? end : end - start);
    // `start` is 0 only for the first line, so newlines go between lines and none ends the text. A
    // blank line in the middle becomes two blanks.
    if (start > 0) out += '\n';
    out += "  ";
    out += TrimSpace(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace vuvedu::cli
