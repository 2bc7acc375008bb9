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
#include <string_view>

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

// The value of one series in exposition text: `series` is the sample's name with its labels as
// the text writes them ("requests_total{code=\"200\"}"). 0 when the text has no such sample,
// as a counter not yet used reads. Process-wide families keep counting across the tests of one
// program, so tests compare the value before and after what they count:
//
//   double before = promtext::SampleValue(*m.Scrape(), R"(logins_total{status="failure"})");
//   ... two failed logins ...
//   EXPECT_EQ(promtext::SampleValue(*m.Scrape(), ...) - before, 2);
double SampleValue(std::string_view text, std::string_view series);

}  // namespace vuvedu::promtext
