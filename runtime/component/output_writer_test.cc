/*
 * Checks the writer's exact text in the four formats: a writer is built on a string stream, fed
 * rows, and its output compared. The Render helper runs that sequence for the tests, setting
 * dynamic keys before the rows and rendering once at the end. Formats and column dropping are
 * covered by a table of cases, while wrapping and auto-stringify have their own tests because they
 * need a computed cell or an option.
 */
#include "runtime/component/output_writer.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vuvedu::component {
namespace {

using json = nlohmann::json;

struct Case {
  std::string name;
  std::string format;
  std::vector<std::string> keys;
  std::vector<std::string> dynamic;
  std::vector<std::vector<json>> rows;
  std::string want;
};

// Does not read `want`, so tests that check the result in their own way leave it empty. The stream
// is declared before the writer and is therefore destroyed after it, as the writer requires.
std::string Render(const Case& c, std::vector<OutputWriterOption> options = {}) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, c.format, std::move(options), c.keys);
  w->MarkDynamicKeys(c.dynamic);
  for (const auto& row : c.rows) w->AddRow(row);
  w->Render();
  return out.str();
}

TEST(OutputWriterTest, Golden) {
  // The last column holds a number in one row and a boolean in the other, so JSON must keep both
  // types. Cases with two keys reuse these rows and lose the third value.
  const std::vector<std::vector<json>> rows = {{"guestbook", "Synced", 3},
                                               {"helm-app", "OutOfSync", true}};
  Case cases[] = {
      {"json records, keys renamed and sorted", "json", {"Name", "Last Sync", "Count"}, {}, rows,
       R"([
  {
    "count": 3,
    "last_sync": "Synced",
    "name": "guestbook"
  },
  {
    "count": true,
    "last_sync": "OutOfSync",
    "name": "helm-app"
  }
])"},
      {"yaml records", "yaml", {"Name", "Last Sync"}, {}, rows,
       "- last_sync: Synced\n  name: guestbook\n- last_sync: OutOfSync\n  name: helm-app\n"},
      {"empty json", "json", {"a"}, {}, {}, "[]"},
      {"empty yaml", "yaml", {"a"}, {}, {}, "[]\n"},
      {"values beyond the keys are ignored", "json", {"a"}, {}, {{1, 2}}, "[\n  {\n    \"a\": 1\n  }\n]"},
      {"listtable", "listtable", {"command", "lint"}, {}, {{"app", "ok"}, {"repo", "failed"}},
       "  command:     app, repo\n"
       "  lint:        ok, failed\n"},
      {"listtable with a long key", "listtable", {"description"}, {}, {{"x"}},
       "  description:    x\n"},
      {"table", "table", {"Name", "Status", "Count"}, {}, rows,
       "NAME        STATUS      COUNT\n"
       "guestbook   Synced      3\n"
       "helm-app    OutOfSync   true\n"},
      {"empty format draws a table", "", {"a", "b"}, {}, {{"1", "2"}}, "A   B\n1   2\n"},
      {"empty dynamic column dropped", "table", {"Name", "Extra", "Status"}, {"Extra"},
       {{"a", "", "ok"}, {"b", "", "ok"}}, "NAME   STATUS\na      ok\nb      ok\n"},
      {"dynamic column kept when one row has a value", "table", {"Name", "Extra"}, {"Extra"},
       {{"a", ""}, {"b", "x"}}, "NAME   EXTRA\na      \nb      x\n"},
      {"dynamic column kept for a non-text value", "table", {"Name", "Extra"}, {"Extra"},
       {{"a", 0}}, "NAME   EXTRA\na      0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c), c.want);
  }
}

TEST(OutputWriterTest, LongCellsWrapAt82) {
  std::string words;
  // Twenty words of five characters and a blank make 120 characters. Thirteen fit on a line (13 *
  // 6 - 1 = 77) and fourteen would need 83, so the cell takes two lines.
  for (int i = 0; i < 20; ++i) words += "word" + std::to_string(i % 10) + " ";
  Case c{"wrap", "table", {"k", "v"}, {}, {{"x", words}}, ""};
  std::string got = Render(c);
  std::istringstream lines(got);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // One header line and the two lines of the wrapped cell.
  ASSERT_EQ(all.size(), 3u) << got;
  EXPECT_EQ(all[1].rfind("x   word0 ", 0), 0u) << got;
  EXPECT_EQ(all[2].rfind("    word", 0), 0u) << got;  // continuation under the same column
  // The 4 is the one-character first column plus three blanks of separation.
  EXPECT_LE(all[1].size(), 4 + 82u);
}

TEST(OutputWriterTest, AutoStringifyFields) {
  Case c{"stringify", "json", {"a", "b"}, {}, {{3, json::array({"x", "y"})}}, ""};
  EXPECT_EQ(Render(c, {WithAutoStringifyFields()}),
            "[\n  {\n    \"a\": \"3\",\n    \"b\": \"[x y]\"\n  }\n]");
}

}  // namespace
}  // namespace vuvedu::component
