/*
 * Checks the JSON readers against input of awkward shape: too deep, broken, cut off, or of the
 * wrong type. Several tests walk a table of cases, with SCOPED_TRACE naming the case in a failure.
 * The parsing tests start from raw text, while the member readers are given values already
 * decoded. Many error texts are compared word for word, so rewording a message in the readers
 * means changing the expected text here too. The tests share no state and can run in any order.
 */
#include "util/jsonread/jsonread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vuvedu::jsonread {
namespace {

// Nested(3, '[', ']') gives "[[[]]]". The outermost container is at depth 0, so the innermost of
// `levels` containers is at depth levels - 1.
std::string Nested(int levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JSONReadTest, NestingLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  // With a limit of 1000, 1001 brackets put the innermost at depth 1000, which passes, and 1002
  // put it at 1001, which fails. An object around the brackets uses up one level, so inside
  // {"a":...} the last accepted count drops to 1000. The unclosed text must report its depth
  // rather than its missing end.
  const Case cases[] = {
      {Nested(kMaxDepth + 1, '[', ']'), true},
      {Nested(kMaxDepth + 2, '[', ']'), false},
      {std::string(200000, '['), false},  // cut off long before the end
      {R"({"a":)" + Nested(kMaxDepth, '[', ']') + "}", true},
      {R"({"a":)" + Nested(kMaxDepth + 1, '[', ']') + "}", false},
  };
  for (const auto& c : cases) {
    // The texts run up to 200000 bytes, so the trace shows just the start.
    SCOPED_TRACE(c.text.substr(0, 20));
    auto doc = Parse(c.text);
    EXPECT_EQ(doc.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(doc.error(), ErrNestedTooDeeply()));
      EXPECT_EQ(doc.error().message(), "JSON nested too deeply");
    }
  }
}

TEST(JSONReadTest, ValuesAndSyntaxErrors) {
  auto doc = Parse(R"( {"b": [1, 2.5, "x", null, true], "a": {}} )");
  ASSERT_TRUE(doc.has_value());
  // Parse gives the keys back sorted, "a" before "b", whatever their order in the text;
  // ParseOrdered below keeps the written order.
  EXPECT_EQ(doc->dump(), R"({"a":{},"b":[1,2.5,"x",null,true]})");
  auto ordered = ParseOrdered(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

// Where a text stops being JSON and why, in words for the person who wrote it.
TEST(JSONReadTest, SyntaxErrorsSayWhereAndWhat) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is where reading stopped, not where the offending token starts. In the second line
  // of the "b" case the string covers columns 2 to 4 and column 4 is reported. In {nope the "n"
  // could still begin null, so the mismatch comes at the "o", column 3. When the text simply ends,
  // the column is one past its last byte: 5 for the four bytes of "abc without its closing quote.
  // Quoted source text is cut to 40 bytes and followed by "...".
  const Case cases[] = {
      {"", "invalid JSON: the text is empty"},
      {" \n ", "invalid JSON: the text is empty"},
      {"{no", "invalid JSON at line 1, column 3: expected a quoted key, found 'no'"},
      {"{nope: 1}", "invalid JSON at line 1, column 3: expected a quoted key, found 'nope'"},
      {"{\"a\":\n  tru}", "invalid JSON at line 2, column 6: expected a value, found 'tru'"},
      {"[1, @]", "invalid JSON at line 1, column 5: expected a value, found '@'"},
      {"[1, \xc3\xa9]", "invalid JSON at line 1, column 5: expected a value, found '\xc3\xa9'"},
      {"{\"a\" 1}", "invalid JSON at line 1, column 6: expected ':' after the key, found a number"},
      {"{\"a\": 1\n \"b\": 2}",
       "invalid JSON at line 2, column 4: expected ',' or '}', found a string"},
      {"{\"a\": 1,}", "invalid JSON at line 1, column 9: expected a quoted key, found '}'"},
      {"[1 2]", "invalid JSON at line 1, column 4: expected ',' or ']', found a number"},
      {"[1,]", "invalid JSON at line 1, column 4: expected a value, found ']'"},
      {"{", "invalid JSON at line 1, column 2: expected a quoted key, found the end of the text"},
      {"1 2", "invalid JSON at line 1, column 3: expected the end of the text, found a number"},
      {"\"abc", "invalid JSON at line 1, column 5: a string is missing its closing quote"},
      {"\"a\tb\"",
       "invalid JSON at line 1, column 3: invalid string: control character U+0009 (HT) must be "
       "escaped to \\u0009 or \\t"},
      {"-", "invalid JSON at line 1, column 2: invalid number: expected digit after '-'"},
      {"1e999", "invalid JSON at line 1, column 5: the number '1e999' is out of range"},
      {"[" + std::string(60, 'x') + "]",
       "invalid JSON at line 1, column 2: expected a value, found '" + std::string(40, 'x') +
           "...'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value());
    // A syntax error must stay distinguishable from the depth error, since callers may test for
    // the latter with errors::Is.
    EXPECT_FALSE(errors::Is(r.error(), ErrNestedTooDeeply()));
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// What the JSON library's exceptions say, as the program says it.
TEST(JSONReadTest, LibraryMessages) {
  // Runs the callable and translates what it throws. If nothing is thrown, the returned text
  // matches none of the expected messages, so the check fails instead of passing unnoticed.
  auto message = [](auto&& fail) -> std::string {
    try {
      fail();
    } catch (const nlohmann::json::exception& e) {
      return LibraryMessage(e.what());
    }
    return "nothing thrown";
  };
  // The missing key is looked up with at(), because operator[] on a const object requires the key
  // to exist and does not throw for an absent one.
  const nlohmann::json number = 3, list = nlohmann::json::array(), object = {{"a", 1}};
  EXPECT_EQ(message([&] { (void)number.get<std::string>(); }), "expected string, got number");
  EXPECT_EQ(message([&] { (void)list["a"]; }), "expected an object, got array");
  EXPECT_EQ(message([&] { (void)number.at("a"); }), "expected an object or an array, got number");
  EXPECT_EQ(message([&] { (void)object.at("nope"); }), "key 'nope' not found");
  EXPECT_EQ(message([&] { (void)nlohmann::json("a\xff").dump(); }),
            "invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(LibraryMessage("not the library's"), "not the library's");
}

// Escapes of surrogates read as Go's decoder reads them: a pair is one character, half of one
// alone is U+FFFD.
TEST(JSONReadTest, LoneSurrogateEscapes) {
  struct Case {
    std::string text;
    std::string want;  // the string read, as UTF-8
  };
  const Case cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},
      {R"("a\uDC00b")", "a\uFFFDb"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then text
      {R"("\\\ud800")", "\\\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(doc->get<std::string>(), c.want);
  }
  // Errors still name the place in the text as written.
  auto bad = Parse(R"({"a": "\ud800", "b": x})");
  // The "x" is byte 22 of the text as written. Counted after the six-byte escape had become the
  // three bytes of U+FFFD, it would be at column 19.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("column 22"), std::string::npos) << bad.error().message();
}

TEST(JSONReadTest, ValueEnds) {
  // The first string holds a closing brace, an escaped quote and a closing bracket; a matcher that
  // took the escaped quote for the end of the string would stop too early or miscount. The result
  // is the index just past the closing bracket: the first value covers 1 to 27, so `first` is 28,
  // and "[2]" covers 29 to 31, so `second` is 32. The last object is never closed and gives npos.
  const std::string text = R"( {"a": "}\"]", "b": [1, {}]} [2] {"open": )";
  const std::size_t first = ValueEnd(text, 1);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.substr(1, first - 1), R"({"a": "}\"]", "b": [1, {}]})");
  const std::size_t second = ValueEnd(text, first + 1);
  EXPECT_EQ(text.substr(first + 1, second - first - 1), "[2]");
  EXPECT_EQ(ValueEnd(text, second + 1), std::string::npos);
}

TEST(JSONReadTest, Streams) {
  struct Case {
    std::string text;
    std::string values;  // the values read, as a JSON list
    std::size_t failed_at = std::string::npos;
    std::string error = "";
  };
  // `{"a": 1}` is 8 bytes and a blank follows, so the next value starts at 9. That start is what
  // failed_at holds, even when the parser trips further inside the value. A blank text is an empty
  // stream, not an error. In the last case the extra pair of brackets makes 1002 levels, one too
  // many.
  const Case cases[] = {
      {R"({"a": 1}{"b": 2} null [3])", R"([{"a": 1}, {"b": 2}, [3]])"},
      {" \n", "[]"},
      {R"({"a": 1} 5)", R"([{"a": 1}])", 9, "not an object or an array"},
      {R"({"a": 1} {"b": })", R"([{"a": 1}])", 9, "expected a value, found '}'"},
      {R"({"a": 1} {"b": 2)", R"([{"a": 1}])", 9, "expected ',' or '}', found the end"},
      {"[" + Nested(kMaxDepth + 1, '[', ']') + "]", "[]", 0, "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Stream stream = ParseStream(c.text);
    // A vector becomes a JSON array, and an empty one becomes [] rather than null, so streams
    // without values compare equal to "[]".
    EXPECT_EQ(nlohmann::json(stream.values), nlohmann::json::parse(c.values));
    EXPECT_EQ(stream.failed_at, c.failed_at);
    ASSERT_EQ(stream.error.has_value(), !c.error.empty());
    if (stream.error) {
      // Searched for rather than compared whole, because the parser's messages also carry the
      // position in front of the reason.
      EXPECT_NE(stream.error->message().find(c.error), std::string::npos)
          << stream.error->message();
    }
  }
}

TEST(JSONReadTest, TypedMembersNeverThrow) {
  auto doc = Parse(R"({"s": "x", "n": 5, "o": {}, "a": [], "z": null})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(StringMember(*doc, "s").value(), "x");
  EXPECT_EQ(StringMember(*doc, "missing").value(), "");
  EXPECT_EQ(StringMember(*doc, "z").value(), "");
  EXPECT_EQ(StringMember(*doc, "n").error().message(), "n: expected a string, got number");
  EXPECT_EQ(StringMember(*doc, "o").error().message(), "o: expected a string, got object");
  // Comparing addresses shows that the reader returns the member inside the document, not a copy;
  // such a pointer depends on the document staying alive.
  EXPECT_EQ(*ObjectMember(*doc, "o"), &(*doc)["o"]);
  // A missing member is a success holding a null pointer, so callers have to check the result and
  // then the pointer.
  EXPECT_EQ(*ObjectMember(*doc, "missing"), nullptr);
  EXPECT_EQ(ObjectMember(*doc, "s").error().message(), "s: expected an object, got string");
  EXPECT_EQ(*ArrayMember(*doc, "a"), &(*doc)["a"]);
  EXPECT_EQ(ArrayMember(*doc, "o").error().message(), "o: expected an array, got object");
  EXPECT_EQ(StringMember(nlohmann::json(5), "s").value(), "");
}


using nlohmann::json;

// Every shape a writer may give a field reads as the empty value, never as an exception.
TEST(JSONReadTest, WrongShapesReadAsEmpty) {
  // The last shape is an object whose own "name" is a number, so the path metadata, name gets
  // through both steps and still ends at the wrong type.
  const std::vector<json> shapes = {json(),         json(2024),       json(-1.5),
                                    json(true),     json("text"),     json::array({1, "a"}),
                                    json::object(), json{{"name", 7}}};
  for (const json& shape : shapes) {
    SCOPED_TRACE(shape.dump());
    const json object = {{"metadata", shape}, {"name", shape}};
    // Reading from `object` meets the shape as a member; reading from `shape` meets it as the
    // top-level value, where most shapes have no members at all.
    for (const json* doc : {&object, &shape}) {
      EXPECT_NO_THROW({
        (void)String(*doc, {"metadata", "name"});
        (void)StringView(*doc, {"metadata", "name"});
        (void)Int(*doc, {"metadata", "name"});
        (void)Bool(*doc, {"metadata", "name"});
        (void)Object(*doc, "metadata").size();
        (void)Array(*doc, "metadata").size();
        (void)Strings(*doc, "name");
        (void)StringMap(*doc, {"metadata"});
      });
    }
    // The text shape is left out because it reads as itself; likewise the object and array shapes
    // in the two checks below.
    if (!shape.is_string()) {
      EXPECT_EQ(String(object, "name"), "");
      EXPECT_EQ(String(object, "name", "fallback"), "fallback");
      EXPECT_EQ(AsString(shape), "");
    }
    if (!shape.is_object()) {
      EXPECT_EQ(Object(object, "metadata"), json::object());
    }
    if (!shape.is_array()) {
      EXPECT_EQ(Array(object, "metadata"), json::array());
    }
  }
}

TEST(JSONReadTest, ReadsWellFormedValues) {
  json object = json::parse(R"({
    "metadata": {"name": "web", "labels": {"app": "web", "tier": 3}},
    "spec": {"replicas": 3, "paused": true, "big": 18446744073709551615, "ratio": 0.5},
    "args": ["a", 1, "b", null]
  })");
  EXPECT_EQ(String(object, {"metadata", "name"}), "web");
  EXPECT_EQ(StringView(object, {"metadata", "name"}), "web");
  EXPECT_EQ(String(object, {"metadata"}), "");  // a single-name path, not a text
  EXPECT_EQ(Int(object, {"spec", "replicas"}), 3);
  // 18446744073709551615 is 2^64 - 1, above the int64_t maximum of 2^63 - 1, so the fallback comes
  // back instead of a wrapped value.
  EXPECT_EQ(Int(object, {"spec", "big"}, -1), -1);    // does not fit
  EXPECT_EQ(Int(object, {"spec", "ratio"}, -1), -1);  // has a fraction
  EXPECT_TRUE(Bool(object, {"spec", "paused"}));
  EXPECT_TRUE(Bool(object, {"spec", "missing"}, true));
  EXPECT_EQ(Strings(object, "args"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StringMap(object, {"metadata", "labels"}),
            (std::map<std::string, std::string>{{"app", "web"}}));
  // The empty braces select the Path overload, and a path without steps ends where it began.
  EXPECT_EQ(Find(object, {}), &object);
  // The value at metadata, name is a string, so the third step has no object to look in and the
  // search ends with null.
  EXPECT_EQ(Find(object, {"metadata", "name", "deeper"}), nullptr);
  ASSERT_NE(Find(object, "spec"), nullptr);
  EXPECT_EQ(Find(object, "spec")->size(), 4u);
}

}  // namespace
}  // namespace vuvedu::jsonread
