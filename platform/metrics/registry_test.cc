/*
 * Tests registration and gathering, then the vectors of counters, gauges and histograms behind
 * them. A collector with hand-made samples feeds Gather the malformed input that the real vectors
 * do not produce, and the exact error text and exposition are compared. The last test runs writers
 * and scrapes together and checks exact totals after all threads have been joined.
 */
#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/metrics/text.h"
#include "platform/metrics/vec.h"

namespace vuvedu::metrics {
namespace {

// Sends whatever samples it was given, as a collector fed from elsewhere does at scrape time.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<Desc> descs) : descs_(std::move(descs)) {}
  void Describe(std::vector<const Desc*>& out) const override {
    // Points into descs_, which does not change after construction, so the addresses stay good for
    // the collector's life.
    for (const auto& d : descs_) out.push_back(&d);
  }
  void Collect(std::vector<Sample>& out) const override {
    for (const auto& s : samples) out.push_back(s);
  }
  // Samples must be built from this reference: Gather matches descriptions by address, so an equal
  // copy would count as undescribed.
  const Desc& desc(size_t i) const { return descs_[i]; }
  // Filled after construction, because the samples need the addresses of the collector's own
  // descriptions.
  std::vector<Sample> samples;

 private:
  std::vector<Desc> descs_;
};

TEST(RegistryTest, RefusesBadOrRepeatedDescriptions) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string error;
  };
  // The first four cases fail on the description's own error; the last is well formed and fails
  // only because the name is in use.
  const Case cases[] = {
      {"1bad", {}, "\"1bad\" is not a valid metric name"},
      {"ok", {"bad-label"}, "\"bad-label\" is not a valid label name for metric \"ok\""},
      {"ok", {"__reserved"}, "\"__reserved\" is not a valid label name for metric \"ok\""},
      {"ok", {"a", "a"}, "duplicate label name \"a\" in metric \"ok\""},
      {"taken", {}, "a collector of the metric \"taken\" is already registered"},
  };
  Registry registry;
  registry.MustRegister(std::make_shared<GaugeVec>("taken", "", std::vector<std::string>{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = registry.Register(
        std::make_shared<FixedCollector>(std::vector<Desc>{Desc(c.name, "", c.labels)}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // This is a new collector object, so the clash is one of names and not of identity.
  EXPECT_THROW(
      registry.MustRegister(std::make_shared<GaugeVec>("taken", "", std::vector<std::string>{})),
      std::logic_error);
  // One collector may serve several registries.
  auto shared = std::make_shared<CounterVec>("shared_total", "", std::vector<std::string>{});
  Registry other;
  EXPECT_TRUE(registry.Register(shared));
  EXPECT_TRUE(other.Register(shared));
}

TEST(RegistryTest, GatherKeepsSoundSamplesAndReportsTheRest) {
  auto c = std::make_shared<FixedCollector>(
      std::vector<Desc>{Desc("app", "Apps.", {"name"}), Desc("other", "", {})});
  Desc stranger("stranger", "", {});
  // Seven samples go in and three survive: "app" with a and b, and the counter of "other". That
  // counter comes before the gauge, so it fixes the family's type.
  c->samples = {
      Sample::Gauge(c->desc(0), 1, {"b"}),
      Sample::Gauge(c->desc(0), 1, {"a"}),
      Sample::Gauge(c->desc(0), 1, {"a"}),       // same labels again
      Sample::Gauge(c->desc(0), 1, {"x", "y"}),  // wrong count
      Sample::Gauge(stranger, 1, {}),            // not described
      Sample{&c->desc(1), MetricType::kCounter, {}, 1, std::nullopt},
      Sample::Gauge(c->desc(1), 1, {}),  // type differs from the family's
  };
  Registry registry;
  registry.MustRegister(c);
  auto gathered = registry.Gather();
  ASSERT_TRUE(gathered.err);
  // The first three problems follow the order of the samples. The duplicate comes last, although
  // its sample was third, because duplicates are looked for only after every collector has run.
  EXPECT_EQ(gathered.err->message(),
            "gathering metrics: metric \"app\": 2 label values for 1 label names; a sample of the "
            "undescribed metric \"stranger\"; metric \"other\": samples of types counter and "
            "gauge; metric \"app\" was collected twice with the label values [a]");
  EXPECT_EQ(ExpositionText(gathered.families),
            "# HELP app Apps.\n# TYPE app gauge\napp{name=\"a\"} 1\napp{name=\"b\"} 1\n"
            "# HELP other \n# TYPE other counter\nother 1\n");
}

TEST(VecTest, MisuseIsAProgrammingError) {
  CounterVec counter("c_total", "", {"a", "b"});
  // One value for two label names is refused when the values are hashed.
  EXPECT_THROW(counter.Inc({"only-one"}), std::invalid_argument);
  EXPECT_THROW(counter.Add({"x", "y"}, -1), std::invalid_argument);
  // Equal neighbouring bounds are refused, as bounds must strictly increase.
  EXPECT_THROW(HistogramVec("h", "", {}, {1, 1}), std::invalid_argument);
  EXPECT_THROW(HistogramVec("h", "", {"le"}, {1}), std::invalid_argument);
  // A series that was never written reads as 0.
  EXPECT_EQ(counter.Value({"x", "y"}), 0);
}

// Writers on many series and on one shared series while scrapes run: no update is lost.
TEST(VecTest, ConcurrentWritersAndScrapes) {
  auto counter = std::make_shared<CounterVec>("c_total", "", std::vector<std::string>{"t", "k"});
  auto gauge = std::make_shared<GaugeVec>("g", "", std::vector<std::string>{"k"});
  auto histogram =
      std::make_shared<HistogramVec>("h", "", std::vector<std::string>{}, std::vector<double>{1});
  Registry registry;
  registry.MustRegister(counter);
  registry.MustRegister(gauge);
  registry.MustRegister(histogram);
  constexpr int kThreads = 4, kRounds = 2000;
  {
    // The jthreads join when this vector leaves its scope, so the totals below are read after the
    // last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string own = std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          // Each thread writes 50 series of its own, 40 times each, while the next three calls
          // have all threads contend for one series.
          counter->Inc({own, std::to_string(i % 50)});
          // A fraction takes the compare-and-swap path of the counter. Multiples of 0.5 add
          // without rounding here, so the total can be compared exactly.
          counter->Add({"shared", "x"}, 0.5);
          gauge->Inc({"shared"});
          histogram->Observe({}, i % 2 ? 0.5 : 2);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto gathered = registry.Gather();
        EXPECT_FALSE(gathered.err);
      }
    });
  }
  double own_total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < 50; ++k)
      own_total += counter->Value({std::to_string(t), std::to_string(k)});
  }
  EXPECT_EQ(own_total, kThreads * kRounds);
  EXPECT_EQ(counter->Value({"shared", "x"}), kThreads * kRounds * 0.5);
  EXPECT_EQ(gauge->Value({"shared"}), kThreads * kRounds);
  auto h = histogram->Value({});
  ASSERT_TRUE(h);
  // Half of the 8000 observations are 0.5 and fall in the bucket up to 1; the other half are 2 and
  // fall above it. The sum is 4000 * 0.5 + 4000 * 2 = 10000.
  EXPECT_EQ(h->counts, (std::vector<uint64_t>{kThreads * kRounds / 2, kThreads * kRounds / 2}));
  EXPECT_EQ(h->sum, kThreads * kRounds / 2 * 2.5);
}

}  // namespace
}  // namespace vuvedu::metrics
