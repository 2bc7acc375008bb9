#include "util/metrics/metrics.h"

#include <gtest/gtest.h>

namespace vuvedu::util::metrics {
namespace {

TEST(NormalizeLabelsTest, ReplacesEachCharacterOutsideTheLabelAlphabet) {
  EXPECT_EQ(NormalizeLabels("label", {"app.kubernetes.io/name", "team-name", "Tier_2", "café",
                                      "a\xFF\x80z", ""}),
            (std::vector<std::string>{"label_app_kubernetes_io_name", "label_team_name",
                                      "label_Tier_2", "label_caf_", "label_a__z", "label_"}));
  EXPECT_TRUE(NormalizeLabels("label", {}).empty());
}

}  // namespace
}  // namespace vuvedu::util::metrics
