/*
 * Splits a line into fields in one pass from left to right, with a single index that all steps
 * advance. Each round skips blanks, reads a quoted or a plain field and stops at its comma or at
 * the end of the line. The first malformed field ends the read with an error, and the fields read
 * so far are dropped.
 */
#include "platform/policy/csv.h"

namespace vuvedu::policy {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

errors::Error RecordError(std::string_view line, std::string_view problem, size_t field) {
  return errors::New("csv record {:?}: {} {}", std::string(line), problem, field);
}

}  // namespace

errors::Result<std::vector<std::string>> ReadRecord(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::string field;
    const size_t number = fields.size() + 1;
    if (i < line.size() && line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] != '"') {
          field.push_back(line[i++]);
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          field.push_back('"');
          i += 2;
        } else {
          ++i;
          closed = true;
          break;
        }
      }
      if (!closed) return errors::Fail(RecordError(line, "no closing quote in field", number));
      if (i < line.size() && line[i] != ',') {
        return errors::Fail(RecordError(line, "text after the closing quote of field", number));
      }
    } else {
      size_t end = line.find(',', i);
      if (end == std::string_view::npos) end = line.size();
      field.assign(line.substr(i, end - i));
      if (field.find('"') != std::string::npos) {
        return errors::Fail(RecordError(line, "quote inside unquoted field", number));
      }
      i = end;
    }
    fields.push_back(std::move(field));
    // The end is tested before the comma is skipped, so "a," goes round once more and yields a
    // last empty field, while "a" stops here.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

}  // namespace vuvedu::policy
