// Reading a payload's JSON text straight into its record, without building a JSON value: the
// parsers walk the text once, keep the members they know and skip the rest. Push payloads can
// be tens of megabytes of commit lists, and a document model of them costs several times the
// text in memory and time.
//
//   Reader r(body);
//   Push push;
//   bool ok = r.Object([&](std::string_view key) {
//     if (key == "ref") return r.String(&push.ref);
//     if (key == "commits") return r.Array([&] { return ReadCommit(r, push.commits.emplace_back());
//     }); return r.Skip();
//   }) && r.End();
//
// Typing follows the senders' published formats read into typed records: a member of another
// type than its record field fails the whole read, and null leaves the field as it was. Every
// value, skipped ones included, is checked to be well-formed JSON, nested at most kMaxDepth
// deep. Strings are returned unescaped; bytes outside ASCII are passed through as sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuvedu::platform::gitwebhook::internal {

class Reader {
 public:
  static constexpr int kMaxDepth = 1000;

  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads an object, calling `member(key)` with the reader on each member's value; the callback
  // must consume that value (read or Skip) and return false to stop with a failure. Null reads
  // as an object without members.
  template <typename F>
  bool Object(F&& member) {
    if (!BeginValue()) return false;
    if (TakeNull()) return true;
    if (*p_ != '{') return false;
    if (!Enter()) return false;
    ++p_;
    SkipBlank();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Leave();
    }
    while (true) {
      SkipBlank();
      std::string_view key;
      if (!ReadKey(&key)) return false;
      if (!member(key)) return false;
      SkipBlank();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return Leave();
    }
  }

  // Reads an array, calling `element()` for each element, which must consume it. Null reads as
  // an empty array.
  template <typename F>
  bool Array(F&& element) {
    if (!BeginValue()) return false;
    if (TakeNull()) return true;
    if (*p_ != '[') return false;
    if (!Enter()) return false;
    ++p_;
    SkipBlank();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return Leave();
    }
    while (true) {
      if (!element()) return false;
      SkipBlank();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return Leave();
    }
  }

  // A text (null leaves `out` unchanged).
  bool String(std::string* out);
  // A list of texts (null leaves `out` unchanged).
  bool StringList(std::vector<std::string>* out);
  bool Bool(bool* out);
  // A number that is a whole number in range (null leaves `out` unchanged).
  bool Int(std::int64_t* out);
  // Any value, checked and passed over.
  bool Skip();
  // Any value, checked; `out` gets its text as written.
  bool Raw(std::string_view* out);
  // Whether the next value is null (which it then consumes).
  bool Null();
  // Only blanks remain.
  bool End();

 private:
  void SkipBlank() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool BeginValue() {
    SkipBlank();
    return p_ < end_;
  }
  bool TakeNull();
  bool Enter() { return ++depth_ <= kMaxDepth; }
  bool Leave() {
    --depth_;
    return true;
  }
  bool ReadKey(std::string_view* key);
  // The string at p_ (opening quote included); unescaped into `out` when given.
  bool ScanString(std::string* out);
  bool ScanNumber(std::string_view* text);
  bool ScanLiteral(std::string_view word);

  const char* p_;
  const char* end_;
  int depth_ = 0;
  // The current member's key, for the view Object hands out (valid until its value is read).
  std::string key_buffer_;
};

}  // namespace vuvedu::platform::gitwebhook::internal
