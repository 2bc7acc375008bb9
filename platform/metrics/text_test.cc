/*
 * Tests the exposition text from both ends: exact strings for families, escapes and numbers, and a
 * round trip through external parsers. The family tests go through a real Registry and real
 * vectors, so they also cover grouping and sorting. The round trip is skipped when a parser is not
 * available, which leaves the exact comparisons as the check.
 */
#include "platform/metrics/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/metrics/vec.h"
#include "test/promtext/promtext.h"

namespace vuvedu::metrics {
namespace {

std::string Scrape(const Registry& registry) {
  auto gathered = registry.Gather();
  // The streamed message is evaluated only when the expectation fails, so an empty err is not
  // dereferenced.
  EXPECT_FALSE(gathered.err) << gathered.err->message();
  return ExpositionText(gathered.families);
}

TEST(ExpositionTest, WritesEachKindOfFamily) {
  auto requests = std::make_shared<CounterVec>("t_requests_total", "Number of requests.",
                                               std::vector<std::string>{"code", "verb"});
  auto pending = std::make_shared<GaugeVec>("t_pending", "Pending.", std::vector<std::string>{});
  auto latency = std::make_shared<HistogramVec>("t_latency_seconds", "Latency.",
                                                std::vector<std::string>{"host"},
                                                std::vector<double>{0.25, 1, 1048576});
  Registry registry;
  registry.MustRegister(requests);
  registry.MustRegister(pending);
  registry.MustRegister(latency);

  requests->Inc({"500", "get"});
  // The 2.5 goes to the counter's fractional part and the next Inc to its whole part; the scrape
  // must show their sum, 3.5.
  requests->Add({"200", "get"}, 2.5);
  requests->Inc({"200", "get"});
  // The first use creates the gauge at 0, so one decrement gives -1.
  pending->Dec({});
  latency->Observe({"a:443"}, 0.25);  // a bound belongs to its own bucket
  latency->Observe({"a:443"}, 0.5);
  // Above the last bound, so it counts only in the +Inf bucket.
  latency->Observe({"a:443"}, 2e6);

  // Families come out by name, not in the order of registration, and the series of a family by
  // label values, so "200" precedes "500". The three observations fall in the first, second and
  // last buckets and accumulate to 1, 2, 2, 3.
  EXPECT_EQ(Scrape(registry),
            "# HELP t_latency_seconds Latency.\n"
            "# TYPE t_latency_seconds histogram\n"
            "t_latency_seconds_bucket{host=\"a:443\",le=\"0.25\"} 1\n"
            "t_latency_seconds_bucket{host=\"a:443\",le=\"1\"} 2\n"
            "t_latency_seconds_bucket{host=\"a:443\",le=\"1048576\"} 2\n"
            "t_latency_seconds_bucket{host=\"a:443\",le=\"+Inf\"} 3\n"
            "t_latency_seconds_sum{host=\"a:443\"} 2000000.75\n"
            "t_latency_seconds_count{host=\"a:443\"} 3\n"
            "# HELP t_pending Pending.\n"
            "# TYPE t_pending gauge\n"
            "t_pending -1\n"
            "# HELP t_requests_total Number of requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{code=\"200\",verb=\"get\"} 3.5\n"
            "t_requests_total{code=\"500\",verb=\"get\"} 1\n");

  // A reset vector has no series left, so its family disappears from the text, headers included.
  // The gauge was not reset and stays.
  requests->Reset();
  latency->Reset();
  EXPECT_EQ(Scrape(registry),
            "# HELP t_pending Pending.\n"
            "# TYPE t_pending gauge\n"
            "t_pending -1\n");
}

TEST(ExpositionTest, EscapesText) {
  struct Case {
    std::string in, label, help;
  };
  // Label and help differ only for the double quote, which is escaped in a label but stands as it
  // is in a help text. The last case is a three-byte sequence missing its end: both remaining
  // bytes are replaced, one by one.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFFz", "bad\xEF\xBF\xBDz", "bad\xEF\xBF\xBDz"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeLabelValue(c.in), c.label);
    EXPECT_EQ(EscapeHelp(c.in), c.help);
  }
}

TEST(ExpositionTest, FormatsValues) {
  struct Case {
    double in;
    std::string out;
  };
  // Whole numbers keep plain digits while those are no longer than the exponent form, so 16777216
  // is written out but 1e21 is not.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {0.1, "0.1"},
      {16777216, "16777216"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.out);
}

// Label values that would break a naive writer must reach a real parser unchanged.
TEST(ExpositionTest, RealParsersReadHostileLabelValues) {
  // The fourth value would close the label set and add a metric line if its line feed were not
  // escaped. The fifth holds a backslash followed by n, which must not come back as a line feed.
  const std::vector<std::string> values = {
      "back\\slash", "quote\"d", "line\nbreak", "} 1\nfake_metric 2", "\\n literal", "",
  };
  auto info = std::make_shared<GaugeVec>("t_info", "Info with \\ and\na break.",
                                         std::vector<std::string>{"name"});
  Registry registry;
  registry.MustRegister(info);
  for (const auto& v : values) info->Set({v}, 1);
  std::string text = Scrape(registry);

  auto lint = promtext::PromtoolCheck(text);
  if (!lint.available) GTEST_SKIP() << lint.output;
  EXPECT_TRUE(lint.ok) << lint.output << "\n" << text;

  auto parsed = promtext::PythonParse(text);
  if (!parsed.available) GTEST_SKIP() << parsed.output;
  ASSERT_TRUE(parsed.ok) << parsed.output << "\n" << text;
  auto families = nlohmann::json::parse(parsed.output);
  // A second family here would mean that a label value had broken out of its quotes.
  ASSERT_EQ(families.size(), 1u) << parsed.output;
  EXPECT_EQ(families[0]["name"], "t_info");
  EXPECT_EQ(families[0]["help"], "Info with \\ and\na break.");
  std::vector<std::string> seen;
  for (const auto& s : families[0]["samples"]) seen.push_back(s["labels"]["name"]);
  std::vector<std::string> want = values;
  // Both lists are sorted because the scrape orders series by label value, not in the order they
  // were set.
  std::sort(want.begin(), want.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace vuvedu::metrics
