/*
 * Checks a table-driven codec that turns C++ structs into JSON text and protobuf wire bytes and
 * back. Each sample struct supplies a static CodecTable() that binds JSON keys and field numbers
 * to members, and the templates ToJSON, FromJSON, ToProto and FromProto work from that table.
 * Defaulted equality lets a test compare a decoded struct with the one that was encoded. The
 * larger tests share one struct covering the supported member types and one filled sample of it,
 * so a new member needs a table entry, a sample value and updated expected strings.
 */
#include "pkg/codec/codec.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/codec/proto_wire.h"
#include "pkg/codec/value.h"

namespace vuvedu::codec {
namespace {

struct Ref {
  std::string group;
  std::string kind;
  bool operator==(const Ref&) const = default;
  // The function-local static is built on first use, and the returned reference stays valid for
  // the rest of the program.
  static const Table<Ref>& CodecTable() {
    static const Table<Ref> table("Ref", {
                                             Field("group", 1, &Ref::group),
                                             Field("kind", 2, &Ref::kind),
                                         });
    return table;
  }
};

// Always() on the name shapes JSON but not the wire: a default Item encodes as {"name":""} in JSON
// and as zero bytes in protobuf. The count has no such mark, so a zero count is left out of both.
struct Item {
  std::string name;
  int64_t count = 0;
  bool operator==(const Item&) const = default;
  static const Table<Item>& CodecTable() {
    static const Table<Item> table("Item", {
                                               Field("name", 1, &Item::name).Always(),
                                               Field("count", 2, &Item::count),
                                           });
    return table;
  }
};

// Writes its keys in reverse and reads "n" as the name, to show the hooks.
struct Custom {
  std::string name;
  bool operator==(const Custom&) const = default;
  static void Write(const Custom& c, JSONWriter& w) {
    w.BeginObject();
    w.Key("n");
    w.String(c.name);
    w.EndObject();
  }
  // A failure returned here gets the path of the enclosing field put in front, so an empty object
  // in the first list slot is reported as "customs[0]: missing n". The key is checked before it is
  // read because indexing a const nlohmann object with a missing key is undefined behaviour.
  static Status Read(const nlohmann::json& j, Custom& c) {
    if (!j.is_object() || !j.contains("n")) return errors::Fail("missing n");
    c.name = j["n"].get<std::string>();
    return {};
  }
  // The two hooks replace the JSON form alone. The protobuf form still comes from the field entry,
  // which is why the table lists the name although JSON uses the key "n".
  static const Table<Custom>& CodecTable() {
    static const Table<Custom> table = Table<Custom>("Custom", {Field("name", 1, &Custom::name)})
                                           .WithJSONWriter(&Write)
                                           .WithJSONReader(&Read);
    return table;
  }
};

struct Everything {
  std::string api_version;
  std::string text;
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  uint32_t usmall = 0;
  uint64_t ubig = 0;
  double ratio = 0;
  float fraction = 0;
  Bytes blob;
  Time at;
  std::optional<Time> maybe_at;
  RawJSON raw;
  IntOrString count;
  // Default-constructed this is a JSON null, and in that state the key is left out of the output.
  nlohmann::json free;
  Ref inline_ref;
  Item item;
  std::optional<Item> maybe_item;
  std::optional<bool> maybe_flag;
  // An optional is written according to whether it is set, not by its value: a set 0 appears in
  // JSON, while the plain integers above are dropped at 0.
  std::optional<int64_t> maybe_int;
  std::vector<std::string> list;
  std::vector<Item> items;
  std::vector<int64_t> numbers;
  std::map<std::string, std::string> labels;
  std::map<std::string, Item> item_map;
  std::vector<Custom> customs;
  std::vector<std::string> always_list;
  std::vector<std::string> null_list;
  // Has no table entry, so neither form carries it. Equality still compares it, so a sample that
  // set it to something other than 0 would fail the round trip.
  int memory_only = 0;
  bool operator==(const Everything&) const = default;

  // Entry order fixes the JSON key order, which the tests compare as exact text. Number 0 keeps a
  // field out of protobuf. Inline() places the keys of the nested struct directly among the
  // parent's in JSON, yet in protobuf it remains a nested message under its own number.
  static const Table<Everything>& CodecTable() {
    static const Table<Everything> table(
        "Everything", {
                          Field("apiVersion", 0, &Everything::api_version),
                          Field("text", 1, &Everything::text),
                          Field("flag", 2, &Everything::flag),
                          Field("small", 3, &Everything::small),
                          Field("big", 4, &Everything::big),
                          Field("usmall", 5, &Everything::usmall),
                          Field("ubig", 6, &Everything::ubig),
                          Field("ratio", 7, &Everything::ratio),
                          Field("fraction", 8, &Everything::fraction),
                          Field("blob", 9, &Everything::blob),
                          Field("at", 10, &Everything::at),
                          Field("maybeAt", 11, &Everything::maybe_at),
                          Field("raw", 12, &Everything::raw),
                          Field("count", 13, &Everything::count),
                          Field("free", 14, &Everything::free),
                          Inline("ref", 15, &Everything::inline_ref),
                          Field("item", 16, &Everything::item),
                          Field("maybeItem", 17, &Everything::maybe_item),
                          Field("maybeFlag", 18, &Everything::maybe_flag),
                          Field("maybeInt", 19, &Everything::maybe_int),
                          Field("list", 20, &Everything::list),
                          Field("items", 21, &Everything::items),
                          Field("numbers", 22, &Everything::numbers),
                          Field("labels", 23, &Everything::labels),
                          Field("itemMap", 24, &Everything::item_map),
                          Field("customs", 25, &Everything::customs),
                          Field("alwaysList", 26, &Everything::always_list).Always(),
                          Field("nullList", 27, &Everything::null_list).Always().EmptyAsNull(),
                      });
    return table;
  }
};

Time At(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// Gives nearly every table field a value that is easy to get wrong: negative numbers, the largest
// uint64_t, text needing escapes, and optionals set to zero values. null_list stays empty so that
// its null form is covered.
Everything Full() {
  Everything e;
  e.api_version = "x/v1";
  e.text = "héllo <b>\n";
  e.flag = true;
  e.small = -7;
  e.big = -1234567890123;
  e.usmall = 7;
  e.ubig = 18446744073709551615ull;
  e.ratio = 0.25;
  e.fraction = 1.5f;
  // The explicit length is needed because the first byte is NUL; without it the string would end
  // up empty. The three bytes 00 01 ff become "AAH/" in base64.
  e.blob = std::string("\x00\x01\xff", 3);
  e.at = At(1714559400);
  e.maybe_at = At(1714559401);
  e.raw = R"({"a":[true],"b":1})";
  e.count = IntOrString::FromString("50%");
  // nlohmann reads a braced list of pairs that start with strings as an object. Its default object
  // type sorts keys, so "a" comes out before "z" whatever the order here.
  e.free = {{"z", 1}, {"a", {{"x", nullptr}}}};
  e.inline_ref = {"apps", "Deployment"};
  e.item = {"one", 1};
  // Set but holding defaults, so it must come back as a present, empty Item and not as an absent
  // one.
  e.maybe_item = Item{"", 0};
  e.maybe_flag = false;
  e.maybe_int = 0;
  e.list = {"a", "", "c"};
  e.items = {{"x", 2}, {"", 0}};
  e.numbers = {1, -1, 300};
  e.labels = {{"k", "v"}, {"e", ""}};
  e.item_map = {{"m", {"n", 3}}};
  e.customs = {{"c1"}};
  e.always_list = {"q"};
  return e;
}

// Chains the two forms: the struct decoded from JSON is what gets encoded to protobuf, and the
// result is turned into JSON again. A loss in either form shows up as unequal structs or differing
// text.
TEST(Codec, RoundTripsThroughBothForms) {
  Everything e = Full();
  std::string json_text = ToJSON(e);
  auto from_json = FromJSON<Everything>(json_text);
  ASSERT_TRUE(from_json) << from_json.error().message();
  EXPECT_EQ(*from_json, e);
  auto from_proto = FromProto<Everything>(ToProto(*from_json));
  ASSERT_TRUE(from_proto) << from_proto.error().message();
  Everything expect = e;
  expect.api_version.clear();  // JSON only
  EXPECT_EQ(*from_proto, expect);
  // Put back by hand because the wire did not carry it; otherwise the final JSON would lack its
  // first key.
  from_proto->api_version = "x/v1";
  EXPECT_EQ(ToJSON(*from_proto), json_text);
}

TEST(Codec, WritesKeysInTableOrderWithOmissionRules) {
  // What a default value still writes: an unset time is null, the int-or-string is 0, a by-value
  // struct is an object, an Always() list is [], and one that is also EmptyAsNull() is null. The
  // inlined struct adds no keys, since both of its strings are empty.
  EXPECT_EQ(ToJSON(Everything{}),
            R"({"at":null,"count":0,"item":{"name":""},"alwaysList":[],"nullList":null})");
  EXPECT_EQ(
      ToJSON(Full()),
      R"({"apiVersion":"x/v1","text":"héllo \u003cb\u003e\n","flag":true,"small":-7,)"
      R"("big":-1234567890123,"usmall":7,"ubig":18446744073709551615,"ratio":0.25,"fraction":1.5,)"
      R"("blob":"AAH/","at":"2024-05-01T10:30:00Z","maybeAt":"2024-05-01T10:30:01Z",)"
      R"("raw":{"a":[true],"b":1},"count":"50%","free":{"a":{"x":null},"z":1},)"
      R"("group":"apps","kind":"Deployment","item":{"name":"one","count":1},)"
      R"("maybeItem":{"name":""},"maybeFlag":false,"maybeInt":0,"list":["a","","c"],)"
      R"("items":[{"name":"x","count":2},{"name":""}],"numbers":[1,-1,300],)"
      R"("labels":{"e":"","k":"v"},"itemMap":{"m":{"name":"n","count":3}},)"
      R"("customs":[{"n":"c1"}],"alwaysList":["q"],"nullList":null})");
}

TEST(Codec, IndentsLikeGo) {
  Item i{"a", 0};
  EXPECT_EQ(ToJSON(i, {.indent = 2}), "{\n  \"name\": \"a\"\n}");
  Everything e;
  std::string pretty = ToJSON(e, {.indent = 2});
  // An empty list stays on one line as [] even when indenting.
  EXPECT_NE(pretty.find("\"alwaysList\": [],"), std::string::npos) << pretty;
}

TEST(Codec, ProtoWireMatchesHandEncoding) {
  Item i{"ab", 300};
  // Tag 0x0a is field 1 with wire type 2 (1*8+2), then length 2. Tag 0x10 is field 2 as a varint,
  // and 300 is split into 7-bit groups, low first: 0xac carries 44 plus the continuation bit, 0x02
  // adds 2*128. The literal is split before "ab" because a and b are hex digits and would be taken
  // into the \x02 escape.
  EXPECT_EQ(ToProto(i), std::string("\x0a\x02" "ab" "\x10\xac\x02", 7));
  // Field numbers from 16 up need a two-byte tag: field 23 with wire type 2 is 23*8+2 = 186,
  // written as ba 01. The map entry after it is 6 bytes long, 3 for the key and 3 for the value.
  Everything e;
  e.labels = {{"k", "v"}};
  e.maybe_flag = false;
  // By-value records are always present (empty here); an optional flag is written although
  // false; a map entry is {1: key, 2: value}.
  EXPECT_EQ(ToProto(e), std::string("\x6a\x00"          // count (IntOrString)
                                    "\x7a\x00"          // inline ref
                                    "\x82\x01\x00"      // item
                                    "\x90\x01\x00"      // maybeFlag: false
                                    "\xba\x01\x06\x0a\x01k\x12\x01v",
                                    19));
}

TEST(Codec, ReadsPackedRepeatedAndIgnoresUnknown) {
  // Built with the raw writer because these inputs are shaped by hand: one length-delimited field
  // holding three varints for the integer list, then two field numbers the table does not have,
  // with different wire types to skip.
  internal::ProtoWriter w;
  w.Bytes(22, std::string("\x01\x02\x03", 3));  // packed numbers
  w.Varint(999, 5);                              // unknown field
  w.Fixed32(998, 1);
  auto e = FromProto<Everything>(w.Take());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->numbers, (std::vector<int64_t>{1, 2, 3}));

  // Unknown keys are skipped along with their nested content, and a 64-bit integer may also arrive
  // as a quoted string.
  auto j = FromJSON<Everything>(R"({"unknown":{"deep":[1]},"text":"t","big":"42"})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->text, "t");
  EXPECT_EQ(j->big, 42);
}

// Request fields a peer must see even at their zero value, as set proto2 fields.
struct Sent {
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::string plain;
  std::vector<std::string> list;
  std::optional<std::string> maybe;
  bool operator==(const Sent&) const = default;
  // Unlike Always(), Present() also affects the wire: a zero scalar is written with its tag.
  // "plain" is left unmarked for contrast and disappears from both forms when empty.
  static const Table<Sent>& CodecTable() {
    static const Table<Sent> table("Sent", {
                                               Field("text", 1, &Sent::text).Present(),
                                               Field("number", 2, &Sent::number).Present(),
                                               Field("flag", 3, &Sent::flag).Present(),
                                               Field("plain", 4, &Sent::plain),
                                               Field("list", 5, &Sent::list).Present(),
                                               Field("maybe", 6, &Sent::maybe).Present(),
                                           });
    return table;
  }
};

TEST(Codec, PresentFieldsTravelWhenEmpty) {
  struct Case {
    std::string name;
    Sent value;
    std::string proto;
    std::string json;
  };
  // In the second case the bytes read 0a 01 61 (text "a"), 10 02 (number 2), 18 00 (flag false),
  // 22 01 70 (plain "p") and 32 00 (maybe, set but empty). The last pair is what separates an
  // optional holding "" from an absent one, which writes no bytes and is null in JSON.
  const Case cases[] = {
      {"all empty: the scalars are present, the list and the absent optional are not", Sent{},
       std::string("\x0a\x00\x10\x00\x18\x00", 6),
       R"({"text":"","number":0,"flag":false,"list":[],"maybe":null})"},
      {"set values as usual", Sent{.text = "a", .number = 2, .plain = "p", .maybe = ""},
       std::string("\x0a\x01\x61\x10\x02\x18\x00\x22\x01\x70\x32\x00", 12),
       R"({"text":"a","number":2,"flag":false,"plain":"p","list":[],"maybe":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToProto(c.value), c.proto);
    EXPECT_EQ(ToJSON(c.value), c.json);
    // Absence on the wire must decode to the empty list and the unset optional, or the comparison
    // below would fail.
    auto back = FromProto<Sent>(c.proto);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
  }
}

// A list whose null items are absent entries, beside one that reads them as empty items.
struct Listing {
  std::vector<Item> items;
  std::vector<Item> kept;
  bool operator==(const Listing&) const = default;
  static const Table<Listing>& CodecTable() {
    static const Table<Listing> table("Listing",
                                      {
                                          Field("items", 1, &Listing::items).SkipNullItems(),
                                          Field("kept", 2, &Listing::kept),
                                      });
    return table;
  }
};

// Runs each input through both readers, the one working on text and the one working on a parsed
// nlohmann value, and expects them to agree on results and error paths.
TEST(Codec, SkipNullItemsDropsAbsentEntries) {
  struct Case {
    std::string json;
    Listing want;
    std::string error;  // empty: decodes
  };
  // Error indexes count positions in the input, not in the result: in [null,5] the bad entry is
  // items[1] although the null before it was dropped. In "kept" a null becomes a default Item, so
  // two entries remain there.
  const Case cases[] = {
      {R"({"items":[null,{"name":"a"},null],"kept":[null,{"name":"a"}]})",
       Listing{.items = {{"a", 0}}, .kept = {{}, {"a", 0}}}, ""},
      {R"({"items":[null]})", Listing{}, ""},
      {R"({"items":[ null , {"name":"b"} ]})", Listing{.items = {{"b", 0}}}, ""},
      {R"({"items":[null,5]})", Listing{}, "items[1]: expected an object, got number"},
      {R"({"items":[nul]})", Listing{}, "items[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto streamed = FromJSON<Listing>(c.json);
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(c.json, nullptr, false);
    if (c.error.empty()) {
      ASSERT_TRUE(streamed) << streamed.error().message();
      EXPECT_EQ(*streamed, c.want);
      auto from_value = FromJSONValue<Listing>(parsed);
      ASSERT_TRUE(from_value) << from_value.error().message();
      EXPECT_EQ(*from_value, c.want);
      continue;
    }
    ASSERT_FALSE(streamed);
    EXPECT_NE(streamed.error().message().find(c.error), std::string::npos)
        << streamed.error().message();
    // Malformed text such as [nul] has no parsed value to convert, so only the text reader is
    // checked for it.
    if (!parsed.is_discarded()) {
      auto from_value = FromJSONValue<Listing>(parsed);
      ASSERT_FALSE(from_value);
      EXPECT_NE(from_value.error().message().find(c.error), std::string::npos)
          << from_value.error().message();
    }
  }
}

// A null gives the same result as a missing key, also for members that are not optional, such as
// the string, the time and the by-value Item.
TEST(Codec, NullsLeaveMembersEmpty) {
  auto e = FromJSON<Everything>(
      R"({"text":null,"at":null,"maybeAt":null,"maybeItem":null,"list":null,"item":null})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, Everything{});
}

TEST(Codec, BadInputNamesTheField) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // Expected texts are matched as substrings, so most rows give just the path and the start of the
  // reason. Offsets count bytes from 0: in {"other":[1 2]} the stray 2 is at 12, which also shows
  // that the value of an unknown key is still checked for syntax. An integer written as 1e3 is
  // refused although its value is whole.
  std::vector<Case> cases = {
      {"string", R"({"text":1})", "Everything from JSON: text: expected a string, got number"},
      {"nested", R"({"items":[{"name":"a"},{"count":"x"}]})", "items[1].count: invalid integer"},
      {"base64", R"({"blob":"!!"})", "blob: illegal base64 data"},
      {"time", R"({"at":"yesterday"})", "at: parsing time"},
      {"range", R"({"small":3000000000})", "small: number 3000000000 out of range"},
      {"unsigned", R"({"usmall":-1})", "usmall: number -1 out of range"},
      {"float as int", R"({"big":1.5})", "big: expected an integer, got number"},
      {"map", R"({"itemMap":{"k":{"name":5}}})", R"(itemMap["k"].name: expected a string)"},
      {"inline", R"({"kind":[]})", "kind: expected a string, got array"},
      {"custom", R"({"customs":[{}]})", "customs[0]: missing n"},
      {"not object", R"([1])", "expected an object, got array"},
      {"syntax", R"({"text":)", "cannot decode Everything from JSON: text: unexpected end of JSON input"},
      {"bad unknown value", R"({"other":[1 2]})", "invalid character \"2\" at offset 12"},
      {"trailing data", R"({} x)", "invalid character \"x\" at offset 3"},
      {"float for int", R"({"items":[{"count":1e3}]})", "items[0].count: expected an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FromJSON<Everything>(c.json);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }

  struct ProtoCase {
    std::string name;
    std::string wire;
    std::string want;
  };
  // The nested row reads aa 01 as field 21, wire type 2 (21*8+2 = 170), then length 2. The inner
  // bytes 10 ff start the count varint, but ff has its continuation bit set and nothing follows.
  // In the group row, 0b is field 1 with wire type 3.
  std::vector<ProtoCase> proto_cases = {
      {"truncated length", std::string("\x0a\x05" "ab", 4), "truncated length-delimited field"},
      {"truncated varint", std::string("\x10\xff", 2), "truncated varint"},
      {"wire type", std::string("\x08\x01", 2), "text: unexpected wire type 0"},
      {"nested", std::string("\xaa\x01\x02\x10\xff", 5), "items[0]: truncated varint"},
      {"group", std::string("\x0b", 1), "unsupported wire type"},
      {"field zero", std::string("\x00\x01", 2), "invalid field number"},
  };
  for (const auto& c : proto_cases) {
    SCOPED_TRACE(c.name);
    auto got = FromProto<Everything>(c.wire);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
}

// Asserts nothing about the results: a run fails by crashing, by an escaping exception or under a
// sanitizer. The fixed seed makes every run use the same inputs, so a failure can be repeated.
TEST(Codec, RandomInputNeverCrashes) {
  std::mt19937 rng(42);
  std::string json_seed = ToJSON(Full());
  std::string proto_seed = ToProto(Full());
  for (int round = 0; round < 3000; ++round) {
    std::string j = json_seed;
    std::string p = proto_seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // JSON edits stay within 0 to 127, while the wire bytes may take any value.
      j[rng() % j.size()] = static_cast<char>(rng() % 128);
      p[rng() % p.size()] = static_cast<char>(rng() % 256);
    }
    // Cuts every third wire sample to a shorter length, possibly 0. This has to follow the edits,
    // which take a remainder by p.size() and need it to be nonzero.
    if (round % 3 == 0) p.resize(rng() % p.size());
    std::string noise(rng() % 64, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    // Each input goes to both decoders, so the JSON reader also sees wire bytes and the reverse.
    // Whatever decodes is then encoded in the other form, which tests the writers with unusual
    // values.
    for (const auto& in : {j, p, noise}) {
      auto a = FromJSON<Everything>(in);
      auto b = FromProto<Everything>(in);
      if (a) ToProto(*a);
      if (b) ToJSON(*b);
    }
  }
}

}  // namespace
}  // namespace vuvedu::codec

namespace vuvedu::codec {
namespace {

TEST(CodecTest, ValuesOfAnyKind) {
  std::vector<Item> items{{"a", 1}, {"b<", 0}};
  EXPECT_EQ(ValueToJSON(items), R"([{"name":"a","count":1},{"name":"b\u003c"}])");
  // Starts with an entry that must vanish: decoding replaces the contents of the list and does not
  // append to it. The newline added to the input shows that trailing whitespace is accepted, while
  // a second value, as in "[] []" below, is an error.
  std::vector<Item> back{{"stale", 9}};
  ASSERT_TRUE(ValueFromJSON(ValueToJSON(items) + "\n", back));
  EXPECT_EQ(back, items);

  std::map<std::string, std::vector<std::string>> tags{{"k", {"x", "y"}}};
  EXPECT_EQ(ValueToJSON(tags), R"({"k":["x","y"]})");
  std::string text;
  ASSERT_TRUE(ValueFromJSON("\"hi\"", text));
  EXPECT_EQ(text, "hi");

  struct Case {
    std::string input;
    std::string error;
  };
  // Without a struct at the top, the message names the type by its shape, "[]Item" for the list,
  // and the path begins with the index, as in [1].count.
  for (const auto& c :
       {Case{R"([{"name":"a"},{"count":"x"}])", "cannot decode []Item from JSON: [1].count: "},
        Case{"{}", "cannot decode []Item from JSON: "},
        Case{"[] []", "cannot decode []Item from JSON: "}}) {
    auto st = ValueFromJSON(c.input, back);
    ASSERT_FALSE(st) << c.input;
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
  }
  int64_t n = 0;
  auto st = ValueFromJSON("\"text\"", n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot decode int64 from JSON"))
      << st.error().message();
}

}  // namespace
}  // namespace vuvedu::codec

namespace vuvedu::codec {
namespace {

// Long texts are escaped in pieces; no piece boundary may change the result.
TEST(CodecTest, EscapingLongTextsIsThatOfTheirParts) {
  const std::string pattern = "a\xc3\xa9<\"\x01\xe2\x82\xac\xf0\x9f\x98\x80\xff&\\\n\xe2\x80\xa8";
  const std::string want_one =
      "a\xc3\xa9\\u003c\\\"\\u0001\xe2\x82\xac\xf0\x9f\x98\x80\\ufffd\\u0026\\\\\\n\\u2028";
  std::string text, want = "\"";
  for (int i = 0; i < 2000; ++i) {
    text += pattern;
    want += want_one;
    // The 18 extra bytes shift the repeats that follow, so piece boundaries fall at different
    // places within the 20-byte pattern. They also provide longer runs with nothing to escape.
    if (i % 7 == 0) {
      text += "plain-run-of-bytes";
      want += "plain-run-of-bytes";
    }
  }
  want += "\"";
  std::string out;
  JSONWriter w(&out);
  w.String(text);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace vuvedu::codec
