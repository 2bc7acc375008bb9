/*
 * Tests decoding of managed fields, manager identifiers, typed conversion and a full server-side
 * apply built on them. Entries made by one helper go through DecodeManagedFields, whose result is
 * keyed by the strings BuildManagerIdentifier produces. The last test feeds that map, together
 * with typed live and config objects, to the structured-merge updater. Typed values come from the
 * static parser of built-in kinds, so no cluster is needed.
 */
#include "engine/pkg/diff/internal/fieldmanager/fieldmanager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/pkg/utils/kube/scheme/scheme.h"

namespace vuvedu::engine::fieldmanager {
namespace {

using nlohmann::json;

// Passing nullopt for `fields` leaves fields_v1 unset, which differs from "{}": the entry then has
// no fields document at all. The time is left unset too.
metav1::ManagedFieldsEntry Entry(std::string manager, std::string operation,
                                 std::string api_version, std::optional<std::string> fields,
                                 std::string fields_type = "FieldsV1") {
  metav1::ManagedFieldsEntry e;
  e.manager = std::move(manager);
  e.operation = std::move(operation);
  e.api_version = std::move(api_version);
  e.fields_type = std::move(fields_type);
  if (fields) e.fields_v1 = codec::RawJSON(*fields);
  return e;
}

TEST(DecodeManagedFields, RejectsBadEntriesWithTheirNumber) {
  struct Case {
    metav1::ManagedFieldsEntry bad;
    const char* message;
  } cases[] = {
      {Entry("m", "Patch", "v1", "{}"), "operation must be `Apply` or `Update`"},
      {Entry("m", "Apply", "", "{}"), "apiVersion must not be empty"},
      {Entry("m", "Apply", "v1", "{}", ""), "missing fieldsType in managed fields entry 1"},
      {Entry("m", "Apply", "v1", "{}", "FieldsV2"),
       "invalid fieldsType \"FieldsV2\" in managed fields entry 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The valid entry goes first so that the bad one has index 1, the number the fieldsType
    // messages carry when counting from 0. It also shows that one bad entry fails the whole call,
    // good entries included.
    auto out = DecodeManagedFields({Entry("ok", "Update", "v1", "{}"), c.bad});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // "x:" is not a path element prefix of the fields format, so this entry passes the checks on
  // operation, version and type and fails only when its set is parsed. Just the start of the
  // message is compared.
  auto unreadable = DecodeManagedFields({Entry("m", "Apply", "v1", R"({"x:1":{}})")});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("error decoding versioned set from {"))
      << unreadable.error().message();
}

TEST(DecodeManagedFields, IdentifiesManagersAndLaterEntriesWin) {
  auto apply = *BuildManagerIdentifier(Entry("x", "Apply", "apps/v1", "{}"));
  EXPECT_EQ(apply, R"({"manager":"x","operation":"Apply"})");
  // Four entries give three identifiers. The two applies share one because an apply's identifier
  // omits apiVersion, while the two updates differ by theirs and stay apart.
  auto out = DecodeManagedFields({
      Entry("x", "Apply", "apps/v1", R"({"f:spec":{"f:replicas":{}}})"),
      Entry("x", "Apply", "apps/v1beta1", R"({"f:metadata":{"f:labels":{".":{},"f:a":{}}}})"),
      Entry("x", "Update", "apps/v1", std::nullopt),
      Entry("x", "Update", "apps/v1beta1", R"({"f:spec":{"f:paused":{}}})"),
  });
  ASSERT_TRUE(out) << out.error().message();
  const auto& fields = (*out)->Fields();
  ASSERT_EQ(fields.size(), 3u);
  const auto& applied = fields.at(apply);
  EXPECT_EQ(applied.api_version, "apps/v1beta1");
  EXPECT_TRUE(applied.applied);
  // Replacement is whole, not a union: f:spec from the earlier apps/v1 entry is gone along with
  // its version.
  EXPECT_EQ(*SetToFields(applied.set), R"({"f:metadata":{"f:labels":{".":{},"f:a":{}}}})");
  const auto& updated = fields.at(R"({"manager":"x","operation":"Update","apiVersion":"apps/v1"})");
  EXPECT_TRUE(updated.set.Empty());
  EXPECT_FALSE(updated.applied);
  EXPECT_TRUE(
      fields.contains(R"({"manager":"x","operation":"Update","apiVersion":"apps/v1beta1"})"));
  // Times has a key for each identifier even though no entry here carries a time.
  EXPECT_EQ((*out)->Times().size(), 3u);
}

// Fails the test if a conversion is attempted. IsNotRegistered says false to everything, so a
// missing version can be recognised only by the no-corresponding-type error.
struct FailingConvertor : ObjectConvertor {
  errors::Result<json> ConvertToVersion(const json&,
                                        const vuvedu::kube::GroupVersion&) const override {
    ADD_FAILURE() << "the convertor must not be called";
    return errors::Fail("unexpected");
  }
  bool IsNotRegistered(const errors::Error&) const override { return false; }
};

TEST(VersionConverter, KeepsTheVersionAndReportsMissingTypes) {
  auto parser = scheme::StaticParser();
  auto converter =
      NewVersionConverter(parser, std::make_shared<FailingConvertor>(), {"apps", "v1"});
  TypeConverter types(parser);
  auto typed = types.ObjectToTyped(
      json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a"}})"));
  ASSERT_TRUE(typed) << typed.error().message();
  // The value is already apps/v1, so Convert must return it before it reaches the convertor.
  auto same = converter->Convert(*typed, "apps/v1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->shared_value(), typed->shared_value());

  auto missing = types.ObjectToTyped(json::parse(R"({"apiVersion":"example.com/v1","kind":"W"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no corresponding type for example.com/v1, Kind=W");
  // The error was raised by a separate TypeConverter, so it is recognised by its kind and not by
  // where it came from.
  EXPECT_TRUE(converter->IsMissingVersionError(missing.error()));
  EXPECT_FALSE(converter->IsMissingVersionError(errors::New("other")));
}

// The updater over a real Deployment type and managed fields as the API server keeps them.
TEST(Apply, DeploymentWithManagedFields) {
  auto parser = scheme::StaticParser();
  TypeConverter types(parser);
  json live = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","labels":{"app":"web","team":"a"}},
    "spec":{"replicas":5,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":
    {"labels":{"app":"web"}},"spec":{"containers":[{"name":"web","image":"nginx:1",
    "ports":[{"containerPort":80,"protocol":"TCP"},{"containerPort":53,"protocol":"UDP"}]}]}}}})");
  // Ports are keyed by containerPort and protocol together. The TCP item owns no f:protocol, as
  // when a config leaves the protocol to its default; the UDP item owns it.
  auto managed = DecodeManagedFields({
      Entry("vuvedu", "Apply", "apps/v1", R"({"f:metadata":{"f:labels":{"f:app":{},"f:team":{}}},
        "f:spec":{"f:selector":{},"f:template":{"f:metadata":{"f:labels":{"f:app":{}}},
        "f:spec":{"f:containers":{"k:{\"name\":\"web\"}":{".":{},"f:name":{},"f:image":{},
        "f:ports":{"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},"f:containerPort":{}},
        "k:{\"containerPort\":53,\"protocol\":\"UDP\"}":{".":{},"f:containerPort":{},
        "f:protocol":{}}}}}}}}})"),
      Entry("hpa", "Update", "apps/v1", R"({"f:spec":{"f:replicas":{}}})"),
  });
  ASSERT_TRUE(managed) << managed.error().message();
  // Against live, this drops the team label and the UDP port, moves the image to nginx:2 and says
  // nothing of replicas. Port 80 has no protocol, yet it must match the live item keyed 80/TCP.
  json config = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"web","labels":{"app":"web"}},
    "spec":{"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":
    {"labels":{"app":"web"}},"spec":{"containers":[{"name":"web","image":"nginx:2",
    "ports":[{"containerPort":80}]}]}}}})");
  // The empty version and absent fields do no harm, since an apply's identifier holds neither. It
  // must equal the key decoded for the "vuvedu" entry: under another key the updater would find no
  // earlier applied set and would remove nothing.
  auto id = *BuildManagerIdentifier(Entry("vuvedu", "Apply", "", std::nullopt));
  smd::merge::Updater updater;
  auto out = updater.Apply(*types.ObjectToTyped(live), *types.ObjectToTyped(config), "apps/v1",
                           (*managed)->Fields(), id, /*force=*/true);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->object);
  json merged = out->object->value();
  // The team label and the UDP port are no longer applied and nobody else owns them; replicas
  // belong to the autoscaler and stay.
  EXPECT_EQ(merged["metadata"]["labels"], json::parse(R"({"app":"web"})"));
  EXPECT_EQ(merged["spec"]["replicas"], 5);
  // The selector is owned whole ("f:selector": {}, as the API server records an atomic
  // struct): applied again as it is, it stays.
  EXPECT_EQ(merged["spec"]["selector"], json::parse(R"({"matchLabels":{"app":"web"}})"));
  // Ownership must be recorded at the same depth as before, as one leaf. A set that descended into
  // f:matchLabels would no longer match what the managed fields held.
  const std::string owned = *SetToFields(out->managers.at(id).set);
  EXPECT_NE(owned.find(R"("f:selector":{})"), std::string::npos) << owned;
  // Comparing the whole list checks three things at once: the new image, the removed UDP port, and
  // the TCP protocol kept from live though the config omits it.
  EXPECT_EQ(merged["spec"]["template"]["spec"]["containers"],
            json::parse(R"([{"name":"web","image":"nginx:2",
              "ports":[{"containerPort":80,"protocol":"TCP"}]}])"));
}

}  // namespace
}  // namespace vuvedu::engine::fieldmanager
