/*
 * Collects rows of JSON values and prints them as JSON, YAML, a list of labels or a table. The
 * factory builds a Writer and applies the options; AddRow stores rows and Render chooses the
 * layout by format. Nothing is printed before Render, which may rewrite the stored keys and rows
 * for its layout.
 */
#include "runtime/component/output_writer.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/component/color.h"
#include "util/gofmt/gofmt.h"
#include "util/tabwriter/tabwriter.h"
#include "util/yaml/yaml.h"

namespace vuvedu::component {
namespace {

// Counted in code points, per line of a cell.
constexpr size_t kMaxCellWidth = 82;

// Splits a cell into lines of at most kMaxCellWidth characters at blanks; a word longer than
// the limit stays whole. Newlines in the text always break.
std::vector<std::string> WrapCell(const std::string& text) {
  // Words are split at white space, so leading blanks vanish and runs of blanks become one.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string paragraph;
  while (std::getline(in, paragraph)) {
    std::string line;
    std::istringstream words(paragraph);
    std::string word;
    while (words >> word) {
      // The 1 is the joining blank: words of 40 and 41 characters make 82 and share a line, 40 and
      // 42 make 83 and break.
      if (!line.empty() &&
          static_cast<size_t>(RuneCount(line) + 1 + RuneCount(word)) > kMaxCellWidth) {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value; clearing it makes it usable again.
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += word;
    }
    // Also stores an empty line, so a blank line inside a cell is kept.
    lines.push_back(std::move(line));
  }
  // getline yields nothing for an empty text, yet a cell needs at least one line.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

class Writer : public OutputWriter {
 public:
  Writer(std::ostream& out, OutputType format, std::vector<std::string> keys)
      : out_(out), keys_(std::move(keys)), format_(std::move(format)) {}

  void AddRow(std::vector<nlohmann::json> values) override {
    // Applies only to rows added while the switch is on. The number 3 is then stored as a string,
    // and JSON output shows it in quotes.
    if (auto_stringify_) {
      for (auto& v : values) v = DefaultText(v);
    }
    values_.push_back(std::move(values));
  }
  void MarkDynamicKeys(std::vector<std::string> keys) override { dynamic_keys_ = std::move(keys); }
  void SetKeys(std::vector<std::string> keys) override { keys_ = std::move(keys); }
  void SetAutoStringifyFields(bool on) override { auto_stringify_ = on; }

  // Any format other than JSON, YAML and the list gets the table.
  void Render() override {
    if (format_ == kJSON || format_ == kYAML) {
      RenderRecords();
    } else if (format_ == kListTable) {
      RenderListTable();
    } else {
      RenderTable();
    }
  }

 private:
  void RenderRecords() {
    // Changes the stored keys: "App Name" becomes "app_name". Keys that turn equal this way share
    // one field, and the last value wins.
    for (auto& key : keys_) {
      std::replace(key.begin(), key.end(), ' ', '_');
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Starting from an array makes an empty result print as [] and not as null.
    nlohmann::json records = nlohmann::json::array();
    for (const auto& row : values_) {
      nlohmann::json record = nlohmann::json::object();
      // A short row leaves its last keys out of the record; values beyond the keys are dropped.
      for (size_t i = 0; i < row.size() && i < keys_.size(); ++i) record[keys_[i]] = row[i];
      records.push_back(std::move(record));
    }
    if (format_ == kJSON) {
      // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would
      // throw.
      out_ << records.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      out_ << yaml::ToYAML(records);
    }
  }

  // Prints one line per key with the values of all rows joined by ", ".
  void RenderListTable() {
    size_t width = 0;
    for (const auto& key : keys_) width = std::max<size_t>(width, RuneCount(key));
    // Room for the longest key, its colon and one blank, but at least 10: a longest key of 4 gives
    // 10, one of 12 gives 14.
    const int label_width = std::max<int>(static_cast<int>(width) + 2, 10);
    for (size_t i = 0; i < keys_.size(); ++i) {
      std::string joined;
      for (const auto& row : values_) {
        if (i >= row.size()) continue;
        if (!joined.empty()) joined += ", ";
        joined += DefaultText(row[i]);
      }
      std::string label = keys_[i] + ":";
      int pad = label_width - RuneCount(label);
      out_ << "  " << label << std::string(pad > 0 ? pad : 0, ' ') << "   " << joined << "\n";
    }
  }

  // A dynamic column goes when each row lacks the cell or holds an empty string there, so with no
  // rows at all it goes too. Any other value, null included, keeps it.
  void DropEmptyDynamicColumns() {
    std::vector<size_t> kept;
    for (size_t i = 0; i < keys_.size(); ++i) {
      bool dynamic =
          std::find(dynamic_keys_.begin(), dynamic_keys_.end(), keys_[i]) != dynamic_keys_.end();
      bool empty = std::all_of(values_.begin(), values_.end(), [&](const auto& row) {
        return i >= row.size() || (row[i].is_string() && row[i].template get_ref<const std::string&>().empty());
      });
      if (!dynamic || !empty) kept.push_back(i);
    }
    if (kept.size() == keys_.size()) return;
    std::vector<std::string> keys;
    for (size_t i : kept) keys.push_back(keys_[i]);
    for (auto& row : values_) {
      std::vector<nlohmann::json> cells;
      for (size_t i : kept) {
        // Indexes in kept ascend, so a short row misses cells only at its end and the others stay
        // under their keys.
        if (i < row.size()) cells.push_back(row[i]);
      }
      row = std::move(cells);
    }
    keys_ = std::move(keys);
  }

  void RenderTable() {
    DropEmptyDynamicColumns();
    tabwriter::Writer tw(out_, 0, 8, 3, ' ', 0);
    auto write_line = [&](const std::vector<std::string>& cells) {
      std::string line;
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += '\t';
        line += cells[i];
      }
      tw.Write(line + "\n");
    };
    std::vector<std::string> header;
    for (const auto& key : keys_) {
      std::string upper = key;
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      header.push_back(std::move(upper));
    }
    write_line(header);
    for (const auto& row : values_) {
      std::vector<std::vector<std::string>> cells;
      size_t height = 1;
      for (size_t i = 0; i < keys_.size(); ++i) {
        std::string text = i < row.size() ? DefaultText(row[i]) : "";
        // A tab separates columns in write_line, so one inside a value would shift the cells after
        // it.
        std::replace(text.begin(), text.end(), '\t', ' ');
        cells.push_back(WrapCell(text));
        height = std::max(height, cells.back().size());
      }
      // A row is as many lines high as its tallest cell; shorter cells are filled with empty
      // strings to keep the columns in place.
      for (size_t l = 0; l < height; ++l) {
        std::vector<std::string> line;
        for (const auto& c : cells) line.push_back(l < c.size() ? c[l] : "");
        write_line(line);
      }
    }
    tw.Flush();
  }

  // Held by reference: the stream must outlive the writer.
  std::ostream& out_;
  std::vector<std::string> keys_;
  std::vector<std::string> dynamic_keys_;
  // Rows may be shorter or longer than keys_, so code that reads them by key index checks the
  // bounds.
  std::vector<std::vector<nlohmann::json>> values_;
  OutputType format_;
  bool auto_stringify_ = false;
};

}  // namespace

OutputWriterOption WithAutoStringifyFields() {
  return [](OutputWriter& w) { w.SetAutoStringifyFields(true); };
}

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, OutputType format,
                                                         std::vector<OutputWriterOption> options,
                                                         std::vector<std::string> keys) {
  auto w = std::make_unique<Writer>(out, std::move(format), std::move(keys));
  // Options run before the caller can add a row, so a setting such as auto-stringify holds from
  // the first row on.
  for (auto& option : options) option(*w);
  return w;
}

std::string DefaultText(const nlohmann::json& value) {
  // Returned directly, so that a string appears without JSON quotes.
  if (value.is_string()) return value.get<std::string>();
  return gofmt::Sprint(value);
}

}  // namespace vuvedu::component
