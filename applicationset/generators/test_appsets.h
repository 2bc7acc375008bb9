// Application sets and generator entries written as YAML, for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "util/yaml/yaml.h"

namespace vuvedu::applicationset::generators::testing {

template <typename T>
T FromYAML(std::string_view yaml) {
  auto json = yaml::ParseYAML(yaml);
  EXPECT_TRUE(json) << json.error().message();
  if (!json) return T{};
  auto out = codec::FromJSONValue<T>(*json);
  EXPECT_TRUE(out) << out.error().message();
  return out ? std::move(*out) : T{};
}

inline v1alpha1::ApplicationSetGenerator Entry(std::string_view yaml) {
  return FromYAML<v1alpha1::ApplicationSetGenerator>(yaml);
}

// An application set named "set" in "vorncd", in text-template mode or not.
inline v1alpha1::ApplicationSet AppSet(bool go_template) {
  v1alpha1::ApplicationSet set;
  set.metadata.name = "set";
  set.metadata.namespace_ = "vorncd";
  set.spec.go_template = go_template;
  return set;
}

}  // namespace vuvedu::applicationset::generators::testing
