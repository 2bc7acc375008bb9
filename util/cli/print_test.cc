/*
 * Pins the printers' exact output, byte for byte. A table covers whole objects and lists, a second
 * test covers refused formats, and a third uses PrintResourceList as the reference for
 * ResourceListPrinter, so those expectations need no literals. The last test covers the
 * normalising of example text.
 */
#include "util/cli/print.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vuvedu::cli {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

TEST(PrintTest, Golden) {
  // Metadata is given first on purpose: nlohmann::json sorts keys, so apiVersion must be printed
  // first.
  const json app = {{"metadata", {{"name", "guestbook"}}}, {"apiVersion", "v1"}};
  struct Case {
    std::string name;
    std::function<errors::Status(std::ostream&)> print;
    std::string want;
  } cases[] = {
      {"json sorted", [&](auto& o) { return PrintResource(app, "json", o); },
       "{\n  \"apiVersion\": \"v1\",\n  \"metadata\": {\n    \"name\": \"guestbook\"\n  }\n}\n"},
      {"json keeps a record's own order",
       [](auto& o) {
         // A braced list of pairs that each start with a string becomes an object, here with name
         // before id. JSON output must keep that order, while the YAML case below expects id
         // first.
         return PrintResource(ordered_json{{"name", "a"}, {"id", 1}}, "json", o);
       },
       "{\n  \"name\": \"a\",\n  \"id\": 1\n}\n"},
      {"yaml", [&](auto& o) { return PrintResource(app, "yaml", o); },
       "apiVersion: v1\nmetadata:\n  name: guestbook\n"},
      {"yaml sorts a record's keys",
       [](auto& o) { return PrintResource(ordered_json{{"name", "a"}, {"id", 1}}, "yaml", o); },
       "id: 1\nname: a\n"},
      {"single element list prints the element",
       [&](auto& o) { return PrintResourceList(json::array({app}), "yaml", true, o); },
       "apiVersion: v1\nmetadata:\n  name: guestbook\n"},
      {"single flag off prints a list",
       [](auto& o) { return PrintResourceList(json::array({{{"a", 1}}}), "json", false, o); },
       "[\n  {\n    \"a\": 1\n  }\n]\n"},
      {"empty list json", [](auto& o) { return PrintResourceList(json::array(), "json", true, o); },
       "[]\n"},
      {"empty list yaml", [](auto& o) { return PrintResourceList(json::array(), "yaml", false, o); },
       "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto st = c.print(out);
    // Stops at the first failing case, since a failed Status leaves no output worth comparing; the
    // trace names the case.
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(PrintTest, UnknownFormat) {
  std::ostringstream out;
  // The empty string is refused like any other unknown format and does not fall back to a default.
  for (std::string format : {"wide", ""}) {
    auto st = PrintResource(json::object(), format, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "unknown output format: " + format);
    st = PrintResourceList(json::array({1, 2}), format, false, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "unknown output format: " + format);
  }
  // Both printers share this stream, so one check shows that none of the four failures wrote
  // anything.
  EXPECT_EQ(out.str(), "");
}

// Element by element, a list comes out as the whole list does.
TEST(PrintTest, ListPrinterMatchesTheWholeList) {
  // 151 characters with a single blank, a likely place for a YAML writer to fold the line.
  const ordered_json long_text = std::string(120, 'w') + " " + std::string(30, 'x');
  // Covers no element, one element, and a mix of nested and empty containers, multi-line text, a
  // bare scalar and an invalid UTF-8 byte, where indentation or separators could differ between
  // the two ways of printing.
  const std::vector<ordered_json> lists = {
      ordered_json::array(),
      ordered_json::array({ordered_json{{"name", "a"}, {"id", 1}}}),
      ordered_json::array(
          {ordered_json{{"b", ordered_json::array({1, ordered_json::array({2, 3})})},
                        {"a", ordered_json::object()}},
           ordered_json{
               {"text", "two\nlines\n"}, {"long", long_text}, {"list", ordered_json::array()}},
           ordered_json("scalar"), ordered_json::array({"nested"}), ordered_json{{"bad", "\xff"}}}),
  };
  for (const auto& list : lists) {
    for (std::string format : {"json", "yaml"}) {
      // The trace needs the replace handler too, or dumping the list with the invalid byte would
      // throw.
      SCOPED_TRACE(format + " " +
                   list.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
      std::ostringstream whole, streamed;
      // Single is off, because the element printer always writes a list, even for one element.
      ASSERT_TRUE(PrintResourceList(list, format, false, whole));
      ResourceListPrinter printer(format, streamed);
      for (const auto& element : list) ASSERT_TRUE(printer.Add(element));
      ASSERT_TRUE(printer.End());
      EXPECT_EQ(streamed.str(), whole.str());
    }
  }
  std::ostringstream out;
  ResourceListPrinter wide("wide", out);
  EXPECT_EQ(wide.Add(ordered_json::object()).error().message(), "unknown output format: wide");
  // The failed Add did not count, so End takes its empty-list path and meets the same format
  // error.
  EXPECT_EQ(wide.End().error().message(), "unknown output format: wide");
}

TEST(PrintTest, Examples) {
  EXPECT_EQ(Examples(""), "");
  // Outer blank lines vanish, while the inner one stays as two blanks; tabs and trailing blanks
  // are dropped from each line.
  EXPECT_EQ(Examples("\n\t# List apps\n\tvuvedu app list\n\n\t\tvuvedu app get x  \n"),
            "  # List apps\n  vuvedu app list\n  \n  vuvedu app get x");
}

}  // namespace
}  // namespace vuvedu::cli
