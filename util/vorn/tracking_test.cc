/*
 * Exercises the tracking mark from stamping to removal on small JSON manifests, chiefly a
 * Deployment named "web" in namespace "shop". Tables cover parsing, label shortening, stamping by
 * method and reading by installation; the other tests take objects through several calls in turn.
 * Since the functions under test change objects in place, a case that needs a clean start builds a
 * new object or works on a copy.
 */
#include "util/vorn/tracking.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vuvedu::vorn {
namespace {

using nlohmann::json;

// Returns a new object per call, so marks left by one case can't reach another. The pod template
// is there for SetAppInstance to label when the application-name label is used.
json Deployment() {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "web"}, {"namespace", "shop"}}},
          {"spec", {{"template", {{"spec", json::object()}}}}}};
}

TEST(TrackingTest, ParseAppInstanceValue) {
  struct Case {
    std::string text;
    std::optional<AppInstanceValue> want;
  };
  // Only the first two colons separate, so "n:x" stays one name. "a:b:c" has its three parts but
  // no slash in the second, and "a:g/k/x:ns/n" has one slash too many.
  std::vector<Case> cases = {
      {"a:b:c", std::nullopt},
      {"a:g/k", std::nullopt},
      {"a:g/k/x:ns/n", std::nullopt},
      {"a:g/k:ns/n", AppInstanceValue{"a", "g", "k", "ns", "n"}},
      {"a:g/k:ns/n:x", AppInstanceValue{"a", "g", "k", "ns", "n:x"}},
      {"a:/k:/n", AppInstanceValue{"a", "", "k", "", "n"}},
  };
  auto tracking = NewResourceTracking();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = tracking->ParseAppInstanceValue(c.text);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "wrong resource tracking format, should be "
                "<application-name>:<group>/<kind>:<namespace>/<name>");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
    // Building must give back the exact text that was parsed, including the empty pieces of
    // "a:/k:/n".
    EXPECT_EQ(tracking->BuildAppInstanceValue(*got), c.text);
  }
}

TEST(TrackingTest, TruncateLabel) {
  std::string ends_in_dash = std::string(61, 'a') + "b-c";  // 64 bytes, the 63rd is "-"
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // 63 bytes is the longest text returned unchanged. In the last case one dash and 62 dots fill
  // the first 63 bytes, so the only letter is the 64th and no allowed prefix can end in it.
  std::vector<Case> cases = {
      {"short", "short"},
      {std::string(63, 'x'), std::string(63, 'x')},
      {ends_in_dash, std::string(61, 'a') + "b"},
      {std::string(70, '-'), std::nullopt},
      {"-" + std::string(62, '.') + "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = TruncateLabel(c.text);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "unable to truncate label to not end with a special character");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(TrackingTest, SetAppInstanceByMethod) {
  const std::string long_name = std::string(62, 'a') + "-b";  // 64 bytes; 63 would end in "-"
  const std::string kTracking = kAnnotationKeyAppInstance;
  const std::string kInstallation = kAnnotationInstallationID;
  struct Case {
    std::string method;
    std::string name;
    std::string installation_id;
    json labels;       // null: none
    json annotations;  // null: none
  };
  // The first case keeps the "old" installation annotation, since label tracking leaves
  // annotations alone, and its 64-byte name goes into the label unshortened. The others remove or
  // overwrite "old". With "annotation+label" the label shrinks to 62 letters, while the annotation
  // keeps the full name.
  std::vector<Case> cases = {
      {"label", long_name, "cd-1", {{"app", long_name}}, {{kInstallation, "old"}}},
      {"", "store", "", nullptr, {{kTracking, "store:apps/Deployment:shop/web"}}},
      {"annotation",
       "store",
       "cd-1",
       nullptr,
       {{kTracking, "store:apps/Deployment:shop/web"}, {kInstallation, "cd-1"}}},
      {"annotation+label",
       long_name,
       "",
       {{"app", std::string(62, 'a')}},
       {{kTracking, long_name + ":apps/Deployment:shop/web"}}},
  };
  auto tracking = NewResourceTracking();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json object = Deployment();
    object["metadata"]["annotations"] = {{kInstallation, "old"}};
    // The "other" namespace must not show up in the results, because the object's own "shop" takes
    // precedence.
    ASSERT_TRUE(tracking->SetAppInstance(object, "app", c.name, "other", c.method,
                                         c.installation_id));
    const json& md = object["metadata"];
    // A default-constructed `json` is null and stands for an absent map in the expected values, so
    // an empty map left behind would fail the comparison.
    EXPECT_EQ(md.contains("labels") ? md["labels"] : json(), c.labels);
    EXPECT_EQ(md.contains("annotations") ? md["annotations"] : json(), c.annotations);
  }

  // A cluster-scoped object keeps the namespace it was stamped with.
  json role = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
               {"kind", "ClusterRole"},
               {"metadata", {{"name", "reader"}}}};
  ASSERT_TRUE(tracking->SetAppInstance(role, "app", "store", "shop", "annotation", ""));
  EXPECT_EQ(role["metadata"]["annotations"][kTracking],
            "store:rbac.authorization.k8s.io/ClusterRole:shop/reader");

  // The application-name label reaches the pod template of a workload.
  json deploy = Deployment();
  ASSERT_TRUE(tracking->SetAppInstance(deploy, "applications.dovivudu.re/app-name", "store", "",
                                       "label", ""));
  EXPECT_EQ(deploy["spec"]["template"]["metadata"]["labels"]["applications.dovivudu.re/app-name"],
            "store");

  // Labels that are a string rather than a map must come back as an error with its context prefix.
  json bad = Deployment();
  bad["metadata"]["labels"] = "not a map";
  auto st = tracking->SetAppInstance(bad, "app", "store", "", "label", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to set app instance label: ")) <<
      st.error().message();
}

// YAML such as `name: 2024` gives numbers where texts belong: they read as empty, never as a
// failure of the program.
TEST(TrackingTest, NumbersWhereNamesBelong) {
  auto tracking = NewResourceTracking();
  json object = Deployment();
  object["metadata"]["name"] = 2024;
  object["metadata"]["namespace"] = 7;
  ASSERT_TRUE(tracking->SetAppInstance(object, "app", "store", "shop", "annotation+label", ""));
  // The numeric namespace falls back to "shop", while the numeric name has no fallback and leaves
  // the id ending in a slash. Empty pieces still parse, so the application can be read back.
  EXPECT_EQ(object["metadata"]["annotations"][kAnnotationKeyAppInstance],
            "store:apps/Deployment:shop/");
  EXPECT_EQ(tracking->GetAppName(object, "app", "annotation", ""), "store");

  json odd = Deployment();
  odd["metadata"]["annotations"] = {{kAnnotationKeyAppInstance, 3}, {kAnnotationInstallationID, 4}};
  odd["metadata"]["labels"] = {{"app", 5}};
  json desired = Deployment();
  desired["metadata"]["name"] = 2024;
  // For the two calls whose results are discarded, only the absence of an exception is checked.
  EXPECT_NO_THROW({
    EXPECT_EQ(tracking->GetAppName(odd, "app", "annotation", ""), "");
    EXPECT_EQ(tracking->GetAppName(odd, "app", "label", ""), "");
    EXPECT_FALSE(tracking->GetAppInstance(odd, "annotation", ""));
    (void)tracking->Normalize(&desired, &odd, "app", "annotation");
    (void)tracking->SetAppInstance(odd, "app", "store", "shop", "annotation", "");
  });
}

TEST(TrackingTest, ReadsTheMarkOfThisInstallation) {
  auto tracking = NewResourceTracking();
  // The label and the annotation name different applications, so the returned name reveals which
  // mark was read.
  auto stamped = [&](std::string installation) {
    json obj = Deployment();
    obj["metadata"]["labels"] = {{"app", "by-label"}};
    obj["metadata"]["annotations"] = {{kAnnotationKeyAppInstance, "store:apps/Deployment:shop/web"}};
    if (!installation.empty()) {
      obj["metadata"]["annotations"][kAnnotationInstallationID] = installation;
    }
    return obj;
  };
  struct Case {
    std::string object_installation;
    std::string configured;
    std::string method;
    std::string want;
  };
  // The installation ids must be equal: an object without one is not recognised under "cd-1", nor
  // is one stamped "cd-1" when none is configured. The empty method reads the annotation, hence
  // "store" and not "by-label".
  std::vector<Case> cases = {
      {"", "", "annotation", "store"},
      {"", "", "", "store"},
      {"", "", "label", "by-label"},
      {"cd-1", "cd-1", "annotation+label", "store"},
      {"cd-2", "cd-1", "annotation", ""},
      {"", "cd-1", "annotation", ""},
      {"cd-1", "", "annotation", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object_installation + "|" + c.configured + "|" + c.method);
    json obj = stamped(c.object_installation);
    EXPECT_EQ(tracking->GetAppName(obj, "app", c.method, c.configured), c.want);
    auto instance = tracking->GetAppInstance(obj, c.method, c.configured);
    // GetAppInstance gives nothing for "label" and the empty method, although GetAppName returns a
    // name for both.
    bool annotation_method = c.method == "annotation" || c.method == "annotation+label";
    EXPECT_EQ(instance.has_value(), annotation_method && !c.want.empty());
  }
  json plain = Deployment();
  EXPECT_FALSE(tracking->GetAppInstance(plain, "annotation", "cd-1"));
}

TEST(TrackingTest, RemoveAppInstance) {
  auto tracking = NewResourceTracking();
  auto marked = [] {
    json obj = Deployment();
    obj["metadata"]["labels"] = {{kLabelKeyAppInstance, "store"}, {"tier", "web"}};
    // The tracking id "x" would not parse, so these cases also show that removal goes by key and
    // ignores the value.
    obj["metadata"]["annotations"] = {{kAnnotationKeyAppInstance, "x"},
                                      {kAnnotationInstallationID, "i"}};
    return obj;
  };
  json obj = marked();
  ASSERT_TRUE(tracking->RemoveAppInstance(obj, "label"));
  EXPECT_EQ(obj["metadata"]["labels"], json({{"tier", "web"}}));
  EXPECT_EQ(obj["metadata"]["annotations"].size(), 2u);
  obj = marked();
  ASSERT_TRUE(tracking->RemoveAppInstance(obj, "annotation"));
  // Removing the last annotation takes the map with it, so no empty `annotations` entry stays
  // behind.
  EXPECT_FALSE(obj["metadata"].contains("annotations"));
  EXPECT_EQ(obj["metadata"]["labels"].size(), 2u);
  obj = marked();
  ASSERT_TRUE(tracking->RemoveAppInstance(obj, "annotation+label"));
  EXPECT_FALSE(obj["metadata"].contains("annotations"));
  EXPECT_EQ(obj["metadata"]["labels"], json({{"tier", "web"}}));
}

TEST(TrackingTest, NormalizeAlignsLiveWithDesired) {
  auto tracking = NewResourceTracking();
  json desired = Deployment();
  desired["metadata"]["annotations"] = {{kAnnotationKeyAppInstance, "store:apps/Deployment:shop/web"}};
  json live = Deployment();
  live["metadata"]["labels"] = {{"app", "store"}};

  // The first two calls must leave the copy unchanged, and the third relies on that to start from
  // the labelled state.
  json copy = live;
  ASSERT_TRUE(tracking->Normalize(&desired, &copy, "app", "label"));
  EXPECT_EQ(copy, live);
  ASSERT_TRUE(tracking->Normalize(nullptr, &copy, "app", "annotation"));
  EXPECT_EQ(copy, live);

  ASSERT_TRUE(tracking->Normalize(&desired, &copy, "app", "annotation"));
  EXPECT_EQ(copy["metadata"]["annotations"], desired["metadata"]["annotations"]);
  // The desired object has no "app" label, so the live one is removed, and the emptied `labels`
  // map with it.
  EXPECT_FALSE(copy["metadata"].contains("labels"));

  // No label on live: nothing to align.
  json unlabelled = Deployment();
  ASSERT_TRUE(tracking->Normalize(&desired, &unlabelled, "app", "annotation"));
  EXPECT_EQ(unlabelled, Deployment());

  json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
              {"kind", "CustomResourceDefinition"},
              {"metadata", {{"name", "x"}, {"labels", {{"app", "store"}}}}}};
  json crd_copy = crd;
  // This definition does carry the label, so it is left alone for being a definition and not for
  // lack of a mark.
  ASSERT_TRUE(tracking->Normalize(&desired, &crd_copy, "app", "annotation"));
  EXPECT_EQ(crd_copy, crd);
}

}  // namespace
}  // namespace vuvedu::vorn
