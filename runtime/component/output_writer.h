// Rows rendered as a table, a list table, JSON or YAML.
//
//   auto w = component::NewOutputWriterWithOptions(std::cout, "table", {}, {"Name", "Status"});
//   w->AddRow({"guestbook", "Synced"});
//   w->Render();
//   // NAME        STATUS
//   // guestbook   Synced
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vuvedu::component {

// "table", "listtable", "json" or "yaml".
using OutputType = std::string;

inline constexpr std::string_view kTable = "table";
inline constexpr std::string_view kListTable = "listtable";
inline constexpr std::string_view kJSON = "json";
inline constexpr std::string_view kYAML = "yaml";

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;

  // Appends a copy of `values` as a row (each converted to its default text form first when
  // auto-stringify is on). Values beyond the last key are ignored by every format.
  virtual void AddRow(std::vector<nlohmann::json> values) = 0;

  // Replaces the dynamic keys: table columns that are dropped when every row holds the empty
  // text in them.
  virtual void MarkDynamicKeys(std::vector<std::string> keys) = 0;

  // Writes all rows in the writer's format:
  // - "json": a list of maps (keys: blanks to "_", lower-cased), indented by two blanks, keys
  //   sorted, no final newline; "[]" without rows;
  // - "yaml": the same list as YAML (ends with a newline);
  // - "listtable": one line per key, "  <key:>   <values joined by ", ">", the label padded
  //   to the longest key plus 2, at least 10;
  // - anything else: a table with upper-case headers, left-aligned cells wrapped at 82
  //   characters, columns separated by blanks, no lines or borders.
  virtual void Render() = 0;

  // Replaces the column names.
  virtual void SetKeys(std::vector<std::string> keys) = 0;

  // Option switches (see the options below).
  virtual void SetAutoStringifyFields(bool on) = 0;
};

using OutputWriterOption = std::function<void(OutputWriter&)>;

// Converts every value to its default text form when its row is added.
OutputWriterOption WithAutoStringifyFields();

// A writer on `out` (which must outlive it) with `format` and `keys`; `options` are applied to
// the new writer in order.
std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, OutputType format,
                                                         std::vector<OutputWriterOption> options,
                                                         std::vector<std::string> keys);

// The default text form of a value: strings as they are, numbers and booleans as Go prints
// them, null as "<nil>", lists as "[a b]", maps as "map[k:v]".
std::string DefaultText(const nlohmann::json& value);

}  // namespace vuvedu::component
