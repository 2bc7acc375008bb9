// Reads metrics text with parsers nobody here wrote: `promtool check metrics` (Debian's
// prometheus package) and the text parser of the Python client (python3-prometheus-client).
//
//   auto check = promtext::PromtoolCheck(text);
//   if (!check.available) GTEST_SKIP() << check.output;
//   EXPECT_TRUE(check.ok) << check.output;
//
//   auto parsed = promtext::PythonParse(text);   // families as JSON, see below
#pragma once

#include <string>

namespace vuvedu::promtext {

struct Outcome {
  // False when the tool is missing; `output` then says what is missing.
  bool available = false;
  // The tool accepted the text.
  bool ok = false;
  // What the tool printed (standard output and standard error).
  std::string output;
};

// Runs `promtool check metrics` on the text. Its findings of style (a counter without the
// suffix "_total", say) are printed but do not fail the check; a text it cannot parse does.
Outcome PromtoolCheck(const std::string& text);

// Parses the text with the Python client's parser. On success `output` is a JSON array with one
// object per family: {"name", "type", "help", "samples": [{"name", "labels": {...}, "value"}]},
// each value as the text of the parsed float ("1.0", "inf", "nan").
Outcome PythonParse(const std::string& text);

}  // namespace vuvedu::promtext
