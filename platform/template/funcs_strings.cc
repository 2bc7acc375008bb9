// String, case, wrapping, hash and path functions.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "platform/template/format.h"
#include "platform/template/library.h"
#include "platform/template/numbers.h"
#include "platform/template/text.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::tmpl {

namespace strfn {

// Shorthand for the parameter lists given to AddNative.
constexpr Param S = Param::kString, I = Param::kInt, A = Param::kAny;

Value Str(std::string s) { return Value::String(std::move(s)); }

// Go's slicing of a text, with the runtime's complaint for bounds that do not fit.
errors::Result<std::string> SliceText(std::string_view s, std::int64_t lo, std::int64_t hi) {
  auto n = static_cast<std::int64_t>(s.size());
  // Bounds count bytes, and the upper one is checked first, so a call with both wrong reports
  // `hi`. Once it holds, lo <= hi also keeps `lo` within the text; equal bounds give "".
  if (hi < 0 || hi > n)
    return errors::Fail("runtime error: slice bounds out of range [:{}] with length {}", hi, n);
  if (lo < 0 || lo > hi) return errors::Fail("runtime error: slice bounds out of range [{}:{}]", lo, hi);
  return std::string(s.substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)));
}

errors::Result<std::string> Repeat(std::string_view s, std::int64_t count) {
  if (count < 0) return errors::Fail("strings: negative Repeat count");
  if (s.empty() || count == 0) return std::string();
  // Dividing avoids the overflow that multiplying would cause. `s` is not empty here, so the
  // divisor is not 0.
  if (static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(INT64_MAX) / s.size())
    return errors::Fail("strings: Repeat output length overflow");
  std::size_t size = s.size() * static_cast<std::size_t>(count);
  // Comes before `reserve`, so a huge count fails without claiming the memory.
  if (auto st = CheckSize(size, "repeat"); !st) return errors::Fail(st.error());
  std::string out;
  out.reserve(size);
  for (std::int64_t i = 0; i < count; ++i) out += s;
  return out;
}

// Every non-overlapping `old` replaced by `with`; an empty `old` matches before each character
// and at the end.
errors::Result<std::string> ReplaceText(std::string_view s, std::string_view old,
                                        std::string_view with) {
  std::string out;
  // Adds a replacement and then checks the size reached; the replacements are what can make a
  // short text grow large.
  auto grow = [&](std::string_view piece) -> errors::Status {
    out += piece;
    return CheckSize(out.size(), "replace");
  };
  // Needs its own path: in the loop below an empty `old` would be found at the same place forever.
  // "ab" with "-" gives "-a-b-", and an empty text gives a single "-".
  if (old.empty()) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < s.size(); i += len) {
      DecodeRune(s, i, &len);
      if (auto st = grow(with); !st) return errors::Fail(st.error());
      out += s.substr(i, len);
    }
    if (auto st = grow(with); !st) return errors::Fail(st.error());
    return out;
  }
  std::size_t from = 0;
  // The search goes on behind the text that was replaced, and what was put in is not searched
  // again: "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t at; (at = s.find(old, from)) != std::string_view::npos; from = at + old.size()) {
    out += s.substr(from, at - from);
    if (auto st = grow(with); !st) return errors::Fail(st.error());
  }
  out += s.substr(from);
  return out;
}

// `s` without the code points at either end that `drop` takes; a byte that starts no code point
// reads as U+FFFD.
template <typename Drop>
std::string TrimRunes(std::string_view s, Drop drop) {
  std::size_t b = 0, len = 0;
  // The front is trimmed first; the loop from the back then stops at `b`, so a text that is
  // dropped whole ends up empty and not with crossed bounds.
  while (b < s.size()) {
    char32_t r = DecodeRune(s, b, &len);
    if (!drop(r)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back one code point; stray continuation bytes are one U+FFFD each.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t r = DecodeRune(s, k, &len);
    // The code point starting at `k` must end exactly at `e`. If not, the last byte belongs to no
    // character, and it is judged alone as U+FFFD.
    if (k + len != e) {
      k = e - 1;
      r = 0xFFFD;
    }
    if (!drop(r)) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

std::string TrimSpaceText(std::string_view s) { return TrimRunes(s, IsSpaceRune); }

// `cutset` is a set of characters, not a prefix or suffix: "+-" takes "-+5+" down to "5". With an
// empty set the text stays as it is.
std::string TrimCutset(std::string_view s, std::string_view cutset) {
  return TrimRunes(s, [&](char32_t r) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < cutset.size(); i += len)
      if (DecodeRune(cutset, i, &len) == r) return true;
    return false;
  });
}

// Whether `r` separates words for title.
bool TitleSeparator(char32_t r) {
  // In ASCII everything but letters, digits and the underscore separates, the apostrophe included,
  // so Title turns "don't" into "Don'T". Beyond ASCII just spaces do, and punctuation there leaves
  // the word going on.
  if (r <= 0x7F) {
    if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_')
      return false;
    return true;
  }
  if (IsLetterRune(r) || IsDigitRune(r)) return false;
  return IsSpaceRune(r);
}

std::string Title(std::string_view s) {
  std::string out;
  // Starting as if behind a space makes the first character begin a word.
  char32_t prev = ' ';
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    // Other letters are left alone, so "hELLO wORLD" becomes "HELLO WORLD".
    AppendRune(out, TitleSeparator(prev) ? ToTitleRune(r) : r);
    prev = r;
  }
  return out;
}

// Lowers the first character of each word. Words start after spaces alone here, unlike in Title:
// "Hello-World" becomes "hello-World".
std::string Untitle(std::string_view s) {
  std::string out;
  bool start = true;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    if (IsSpaceRune(r)) {
      start = true;
      AppendRune(out, r);
      continue;
    }
    AppendRune(out, start ? ToLowerRune(r) : r);
    start = false;
  }
  return out;
}

std::string SwapCase(std::string_view s) {
  std::string out;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    // Title-case letters count as capitals and go to lower case, so swapping twice need not
    // restore them.
    if (IsUpperRune(r) || IsTitleRune(r)) {
      AppendRune(out, ToLowerRune(r));
    } else if (IsLowerRune(r)) {
      AppendRune(out, ToUpperRune(r));
    } else {
      AppendRune(out, r);
    }
  }
  return out;
}

// Characters that join words in snake, kebab and camel case.
bool IsConnector(char32_t r) { return r == '_' || r == '-' || IsSpaceRune(r); }

// Digits plus other number characters such as superscripts and fractions. Counting them as numbers
// lets them stay with the word before: "m²" is one word, where a symbol would be split off.
bool IsNumberRune(char32_t r) {
  if (IsDigitRune(r)) return true;
  return r == 0xB2 || r == 0xB3 || r == 0xB9 || (r >= 0xBC && r <= 0xBE) ||
         (r >= 0x2070 && r <= 0x2079) || (r >= 0x2080 && r <= 0x2089) ||
         (r >= 0x2150 && r <= 0x2189) || (r >= 0x2460 && r <= 0x249B) ||
         (r >= 0x24EA && r <= 0x24FF) || (r >= 0x2776 && r <= 0x2793);
}

// ASCII punctuation stands between words without a connector; everything that is neither a
// letter, a number, punctuation nor a connector (symbols, marks, letters without case) makes a
// word of its own.
bool IsPunctuation(char32_t r) {
  // '-' and '_' are not listed because they are connectors. Signs such as '+', '=' and '$' are
  // missing too and so form words: in snake case "a+b" gives "a_+_b", while "a.b" stays "a.b".
  static constexpr std::string_view kPunct = "!\"#%&'()*,./:;?@[\\]{}";
  if (r < 0x80) return kPunct.find(static_cast<char>(r)) != std::string_view::npos;
  return (r >= 0x2010 && r <= 0x2027) || (r >= 0x2030 && r <= 0x205E) || r == 0xA1 ||
         r == 0xA7 || r == 0xAB || r == 0xB6 || r == 0xB7 || r == 0xBB || r == 0xBF ||
         (r >= 0x3001 && r <= 0x3003) || (r >= 0x3008 && r <= 0x3011);
}

// One piece of a text split for snake and kebab case.
struct Piece {
  // The kind decides in ConnectedLower whether a connector may stand beside the piece. Letters,
  // numbers and others come in runs, while punctuation and connectors make one piece per
  // character.
  enum Kind { kLetters, kNumber, kOther, kPunct, kConnector } kind;
  std::string text;
  bool lower_start = false;  // letters starting with a lower-case letter
};

// Classifies the code points first and then groups them, since the end of an upper-case run
// depends on the class of what follows.
std::vector<Piece> SplitPieces(std::string_view s) {
  enum Class { kUpper, kLower, kNum, kOth, kPun, kCon };
  std::vector<std::pair<char32_t, Class>> runes;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    // The tests run in order and the first that holds wins. Title-case letters are treated as
    // lower-case ones, and letters without case end up in the last class.
    Class c = IsConnector(r)         ? kCon
              : IsUpperRune(r)       ? kUpper
              : IsLowerRune(r) || IsTitleRune(r) ? kLower
              : IsNumberRune(r)      ? kNum
              : IsPunctuation(r)     ? kPun
                                     : kOth;
    runes.emplace_back(r, c);
  }
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < runes.size();) {
    Class c = runes[i].second;
    Piece p{};
    // One piece for each, so that "a--b" keeps two connectors.
    if (c == kCon || c == kPun) {
      p.kind = c == kCon ? Piece::kConnector : Piece::kPunct;
      AppendRune(p.text, runes[i].first);
      pieces.push_back(std::move(p));
      ++i;
      continue;
    }
    if (c == kNum || c == kOth) {
      p.kind = c == kNum ? Piece::kNumber : Piece::kOther;
      while (i < runes.size() && runes[i].second == c) AppendRune(p.text, runes[i++].first);
      pieces.push_back(std::move(p));
      continue;
    }
    // Letters: an upper-case run, then lower-case letters. An upper-case run followed by a
    // lower-case letter leaves its last letter to the next word ("HTTPServer": HTTP, Server).
    p.kind = Piece::kLetters;
    p.lower_start = c == kLower;
    std::size_t j = i;
    while (j < runes.size() && runes[j].second == kUpper) ++j;
    // Must be read before `j` moves on, as it decides whether the run gives back a letter.
    bool lower_next = j < runes.size() && runes[j].second == kLower;
    // For "HTTPServer" the run ends at 5, before the 'e', and stepping back to 4 leaves "HTTP";
    // the next round starts at 'S' and takes "Server". A single capital, as in "Server", keeps its
    // letter, which also ensures that each round takes at least one.
    if (j - i >= 2 && lower_next) {
      --j;
    } else {
      while (j < runes.size() && runes[j].second == kLower) ++j;
    }
    for (std::size_t k = i; k < j; ++k) AppendRune(p.text, runes[k].first);
    pieces.push_back(std::move(p));
    i = j;
  }
  return pieces;
}

// snakecase and kebabcase: words in lower case joined by `connector`; each connector character
// of the text becomes one `connector`, punctuation stays between words as it is.
std::string ConnectedLower(std::string_view s, char connector) {
  std::vector<Piece> pieces = SplitPieces(s);
  // Numbers join a neighbour: followed by lower-case letters they start a word that takes in
  // the letters and numbers after them ("a1b2" is a, 1b2); else they end the word before them
  // ("Bld4Floor" is Bld4, Floor).
  struct Word {
    std::string text;
    bool joinable;  // a word connectors go around (not punctuation or a connector)
    bool connector;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.kind == Piece::kNumber) {
      bool next_lower = i + 1 < pieces.size() && pieces[i + 1].kind == Piece::kLetters &&
                        pieces[i + 1].lower_start;
      // Takes the number and the lower-case letters and numbers that follow into one word. `i` is
      // then set to the last piece used, as the loop adds one.
      if (next_lower) {
        std::string w = p.text;
        std::size_t k = i + 1;
        while (k < pieces.size() &&
               ((pieces[k].kind == Piece::kLetters && pieces[k].lower_start) ||
                pieces[k].kind == Piece::kNumber)) {
          w += pieces[k].text;
          ++k;
        }
        words.push_back({w, true, false});
        i = k - 1;
        continue;
      }
      // The number joins the word before it just when the piece directly before was letters or a
      // number; behind a connector or a symbol it falls through and starts a word of its own.
      if (!words.empty() && words.back().joinable && i > 0 &&
          (pieces[i - 1].kind == Piece::kLetters || pieces[i - 1].kind == Piece::kNumber)) {
        words.back().text += p.text;
        continue;
      }
      words.push_back({p.text, true, false});
      continue;
    }
    bool joinable = p.kind == Piece::kLetters || p.kind == Piece::kOther;
    words.push_back({p.text, joinable, p.kind == Piece::kConnector});
  }
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    // The connectors of the text are swapped one for one, so "a b--c" in snake case is "a_b__c".
    if (w.connector) {
      out += connector;
      continue;
    }
    // A connector is added only between two words that touch, as in "fooBar", which gives
    // "foo_bar". Beside punctuation or a connector from the text none is added.
    if (i > 0 && w.joinable && words[i - 1].joinable) out += connector;
    out += MapRunes(w.text, [](char32_t r) { return IsUpperRune(r) ? ToLowerRune(r) : r; });
  }
  return out;
}

// Joins words with a capital at the start of each and drops one connector between them:
// "http_server" becomes "HttpServer". It decides character by character, without SplitPieces, so
// its words differ from those of snake and kebab case.
std::string CamelCase(std::string_view s) {
  std::string out;
  bool leading = true;     // no word character seen yet
  bool capitalize = true;  // the next word character starts a word
  // True while the word began with a capital and no other kind of character has followed.
  bool initial_run = false;
  // The last connector read and not yet written, or 0. It is dropped when a word follows.
  char32_t pending = 0;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, &len);
    if (IsConnector(r)) {
      // Connectors before the first word are written at once. Between words, reading another one
      // writes the one held back, so "foo__bar" keeps one of its two: "Foo_Bar".
      if (leading) {
        AppendRune(out, r);
      } else if (pending != 0) {
        AppendRune(out, pending);
      }
      pending = r;
      capitalize = true;
      continue;
    }
    leading = false;
    pending = 0;
    if (capitalize) {
      // Looks at the character as it stood in the text, before it is raised, so "fooBar" does not
      // start a run and keeps its 'B'.
      initial_run = IsUpperRune(r);
      AppendRune(out, ToUpperRune(r));
      capitalize = false;
      continue;
    }
    // Lowers the rest of an upper-case run: "HTTP_SERVER" becomes "HttpServer". The run does not
    // give back its last letter, so "HTTPServer" becomes "Httpserver".
    if (initial_run && IsUpperRune(r)) {
      AppendRune(out, ToLowerRune(r));
      continue;
    }
    initial_run = false;
    AppendRune(out, r);
  }
  // No word followed the last connector, so it is written after all: "foo_" gives "Foo_".
  if (pending != 0) AppendRune(out, pending);
  return out;
}

// Each byte as the code point of that number, as the library's initials and nospace see text.
std::string ByteRune(unsigned char b) {
  std::string out;
  AppendRune(out, b);
  return out;
}

// The first byte of each word, so "first try" gives "ft". A word starting with a multi-byte
// character yields the code point of its first byte: for "é" (C3 A9) that is "Ã".
std::string Initials(std::string_view s) {
  std::string out;
  bool start = true;
  for (unsigned char b : s) {
    bool space = IsSpaceRune(b);
    if (start && !space) out += ByteRune(b);
    start = space;
  }
  return out;
}

std::string NoSpace(std::string_view s) {
  // A text with nothing to remove comes back as it is, every other one byte by byte.
  if (std::none_of(s.begin(), s.end(), [](unsigned char b) { return IsSpaceRune(b); }))
    return std::string(s);
  // Rewriting by bytes changes characters beyond ASCII: "é a" becomes "Ã©a", although "é" alone
  // comes back as it was.
  std::string out;
  for (unsigned char b : s)
    if (!IsSpaceRune(b)) out += ByteRune(b);
  return out;
}

// The wrapping of the library: lines of at most `width` bytes broken at spaces; a longer word
// is broken inside only when `long_words`.
std::string Wrap(std::string_view s, std::int64_t width, std::string_view newline,
                 bool long_words) {
  if (s.empty()) return "";
  if (newline.empty()) newline = "\n";
  // With a width of 0 the branch that breaks long words would not move forward and the loop would
  // not end.
  if (width < 1) width = 1;
  const auto n = static_cast<std::int64_t>(s.size());
  std::int64_t offset = 0;
  std::string out;
  // Goes on while the rest is longer than a line. Each round either skips a space or writes a
  // line, and so moves `offset` forward.
  while (n - offset > width) {
    if (s[static_cast<std::size_t>(offset)] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line, so that a space right behind a full line counts
    // as the place to break. "hello world" at width 5 looks at "hello ", finds the space at 5 and
    // writes "hello".
    std::int64_t end = std::min(n, width + offset + 1);
    std::string_view window = s.substr(static_cast<std::size_t>(offset),
                                       static_cast<std::size_t>(end - offset));
    std::size_t space = window.rfind(' ');
    if (space != std::string_view::npos) {
      out += s.substr(static_cast<std::size_t>(offset), space);
      out += newline;
      // The extra one drops the space at the break; the newline stands in its place.
      offset += static_cast<std::int64_t>(space) + 1;
    } else if (long_words) {
      // Cuts after exactly `width` bytes, which can fall inside a multi-byte character.
      out += s.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(width));
      out += newline;
      offset += width;
    } else {
      // The window held no space, so the word is too long for a line. It runs on to the next
      // space, or to the end of the text if there is none.
      std::size_t after = s.find(' ', static_cast<std::size_t>(width + offset));
      if (after == std::string_view::npos) {
        out += s.substr(static_cast<std::size_t>(offset));
        offset = n;
      } else {
        out += s.substr(static_cast<std::size_t>(offset), after - static_cast<std::size_t>(offset));
        out += newline;
        offset = static_cast<std::int64_t>(after) + 1;
      }
    }
  }
  // The rest fits on a line and gets no newline behind it. Spaces at its start are kept, since
  // only the loop skips them.
  out += s.substr(static_cast<std::size_t>(std::min(offset, n)));
  return out;
}

// The library's abbreviation with an offset; "" where it refuses the arguments.
std::string AbbreviateFull(std::string_view s, std::int64_t offset, std::int64_t width,
                           bool* refused) {
  *refused = false;
  // Comes before the width check, so an empty text is not refused at any width.
  if (s.empty()) return "";
  if (width < 4) {
    *refused = true;
    return "";
  }
  auto n = static_cast<std::int64_t>(s.size());
  if (n <= width) return std::string(s);
  // Moves the offset back so that the part shown can fill the width. For 16 bytes, width 10 and
  // offset 12, just 4 would be left, so the offset becomes 9 and 7 bytes follow the dots.
  if (offset > n) offset = n;
  if (WrapSub(n, offset) < width - 3) offset = n - (width - 3);
  // Up to offset 4, leading dots would hide hardly more than they take up, so the text is shown
  // from its start: 12 letters at width 8 give the first 5 and "...".
  if (offset <= 4) return std::string(s.substr(0, static_cast<std::size_t>(width - 3))) + "...";
  // Dots at both ends take six bytes, so 7 is the least that still shows something.
  if (width < 7) {
    *refused = true;
    return "";
  }
  // Text remains on both sides. "abcdefghijklmnop" with offset 5 and width 10 abbreviates
  // "fghijklmnop" to 7 bytes, "fghi...", and puts dots before it: "...fghi...". The width passed
  // on is at least 4, so the inner call is not refused.
  if (WrapAdd(offset, width - 3) < n)
    return "..." + AbbreviateFull(s.substr(static_cast<std::size_t>(offset)), 0, width - 3, refused);
  return "..." + std::string(s.substr(static_cast<std::size_t>(n - (width - 3))));
}

}  // namespace strfn

// Registers the functions under their template names. Where settings go with a text, as in trunc,
// wrap and replace, the text is the last argument; the helpers above take it first, so the calls
// reorder them.
void AddStringFunctions(FuncMap& f) {
  using namespace strfn;
  AddNative(f, "trim", {S}, [](Args a) -> Result { return Str(TrimSpaceText(a[0].AsString())); });
  AddNative(f, "upper", {S},
            [](Args a) -> Result { return Str(MapRunes(a[0].AsString(), ToUpperRune)); });
  AddNative(f, "lower", {S},
            [](Args a) -> Result { return Str(MapRunes(a[0].AsString(), ToLowerRune)); });
  AddNative(f, "title", {S}, [](Args a) -> Result { return Str(Title(a[0].AsString())); });
  AddNative(f, "untitle", {S}, [](Args a) -> Result { return Str(Untitle(a[0].AsString())); });
  AddNative(f, "swapcase", {S}, [](Args a) -> Result { return Str(SwapCase(a[0].AsString())); });
  AddNative(f, "snakecase", {S},
            [](Args a) -> Result { return Str(ConnectedLower(a[0].AsString(), '_')); });
  AddNative(f, "kebabcase", {S},
            [](Args a) -> Result { return Str(ConnectedLower(a[0].AsString(), '-')); });
  AddNative(f, "camelcase", {S}, [](Args a) -> Result { return Str(CamelCase(a[0].AsString())); });
  AddNative(f, "substr", {I, I, S}, [](Args a) -> Result {
    std::int64_t start = a[0].AsInt(), end = a[1].AsInt();
    std::string_view s = a[2].AsString();
    auto n = static_cast<std::int64_t>(s.size());
    errors::Result<std::string> r;
    // A negative start means from the beginning, and an end below 0 or past the text means up to
    // its end. The two do not combine: with a negative start the end is used as given, and one out
    // of range is an error, as is a start beyond the text.
    if (start < 0) {
      r = SliceText(s, 0, end);
    } else if (end < 0 || end > n) {
      r = SliceText(s, start, n);
    } else {
      r = SliceText(s, start, end);
    }
    if (!r) return errors::Fail(r.error());
    return Str(std::move(*r));
  });
  AddNative(f, "trunc", {I, S}, [](Args a) -> Result {
    std::int64_t c = a[0].AsInt();
    std::string_view s = a[1].AsString();
    auto n = static_cast<std::int64_t>(s.size());
    // A negative count keeps the end of the text: -3 on "abcdef" gives "def". If it reaches back
    // past the start, the whole text is returned.
    if (c < 0 && n + c > 0) return Str(std::string(s.substr(static_cast<std::size_t>(n + c))));
    if (c >= 0 && n > c) return Str(std::string(s.substr(0, static_cast<std::size_t>(c))));
    return Str(std::string(s));
  });
  AddNative(f, "abbrev", {I, S}, [](Args a) -> Result {
    std::int64_t width = a[0].AsInt();
    std::string_view s = a[1].AsString();
    // Widths that AbbreviateFull would refuse leave the text as it is, not empty.
    if (width < 4) return Str(std::string(s));
    bool refused = false;
    return Str(AbbreviateFull(s, 0, width, &refused));
  });
  AddNative(f, "abbrevboth", {I, I, S}, [](Args a) -> Result {
    std::int64_t left = a[0].AsInt(), right = a[1].AsInt();
    std::string_view s = a[2].AsString();
    // Likewise returns the text unchanged for widths without room for the dots: 4 at least, and 7
    // when there is an offset to the left.
    if (right < 4 || (left > 0 && right < 7)) return Str(std::string(s));
    bool refused = false;
    return Str(AbbreviateFull(s, left, right, &refused));
  });
  AddNative(f, "repeat", {I, S}, [](Args a) -> Result {
    auto r = Repeat(a[1].AsString(), a[0].AsInt());
    if (!r) return errors::Fail(r.error());
    return Str(std::move(*r));
  });
  auto trim_all = [](Args a) -> Result {
    return Str(TrimCutset(a[1].AsString(), a[0].AsString()));
  };
  AddNative(f, "trimAll", {S, S}, trim_all);
  AddNative(f, "trimall", {S, S}, trim_all);
  AddNative(f, "trimSuffix", {S, S}, [](Args a) -> Result {
    std::string_view suffix = a[0].AsString(), s = a[1].AsString();
    // Taken off once: "a.gz.gz" without ".gz" is "a.gz". trimPrefix does the same at the front.
    if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return Str(std::string(s));
  });
  AddNative(f, "trimPrefix", {S, S}, [](Args a) -> Result {
    std::string_view prefix = a[0].AsString(), s = a[1].AsString();
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return Str(std::string(s));
  });
  AddNative(f, "nospace", {S}, [](Args a) -> Result { return Str(NoSpace(a[0].AsString())); });
  AddNative(f, "initials", {S}, [](Args a) -> Result { return Str(Initials(a[0].AsString())); });
  AddNative(f, "wrap", {I, S}, [](Args a) -> Result {
    // Here long words stay whole, while wrapWith breaks them at the width and lets the template
    // choose the newline text.
    return Str(Wrap(a[1].AsString(), a[0].AsInt(), "\n", false));
  });
  AddNative(f, "wrapWith", {I, S, S}, [](Args a) -> Result {
    return Str(Wrap(a[2].AsString(), a[0].AsInt(), a[1].AsString(), true));
  });
  AddNative(f, "contains", {S, S}, [](Args a) -> Result {
    // The text looked for comes first. An empty one is found in any text.
    return Value::Bool(a[1].AsString().find(a[0].AsString()) != std::string_view::npos);
  });
  AddNative(f, "hasPrefix", {S, S},
            [](Args a) -> Result { return Value::Bool(a[1].AsString().starts_with(a[0].AsString())); });
  AddNative(f, "hasSuffix", {S, S},
            [](Args a) -> Result { return Value::Bool(a[1].AsString().ends_with(a[0].AsString())); });
  // The texts of the arguments but nils, each written by `each`, separated by spaces.
  auto joined = [](Args a, auto each) -> Result {
    std::string out;
    // A flag, not a look at `out`, because a first argument whose text is empty must still be
    // followed by a space.
    bool first = true;
    for (const auto& v : a) {
      // Skipped before the separator is written, so a nil leaves no double space.
      if (v.IsNilish()) continue;
      if (!first) out += ' ';
      first = false;
      each(out, ToStringValue(v));
    }
    return Str(std::move(out));
  };
  AddNative(
      f, "quote", {A},
      [joined](Args a) {
        return joined(a, [](std::string& out, const std::string& t) { out += gofmt::Quote(t); });
      },
      true);
  AddNative(
      f, "squote", {A},
      [joined](Args a) {
        return joined(a, [](std::string& out, const std::string& t) {
          out += '\'';
          out += t;
          out += '\'';
        });
      },
      true);
  AddNative(
      f, "cat", {A},
      [joined](Args a) {
        return joined(a, [](std::string& out, const std::string& t) { out += t; });
      },
      true);
  auto indent = [](std::int64_t spaces, std::string_view s) -> errors::Result<std::string> {
    if (spaces < 0) return errors::Fail("strings: negative Repeat count");
    // One more than the newlines, since the first line is indented as well; `pad` is written that
    // many times.
    auto lines = static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
    // The spaces are checked alone first, so that the product in the second test stays small
    // enough not to overflow.
    if (static_cast<std::uint64_t>(spaces) > CurrentBudget().max_output ||
        s.size() + lines * static_cast<std::uint64_t>(spaces) > CurrentBudget().max_output)
      return errors::Fail("indent result exceeds {} bytes", CurrentBudget().max_output);
    std::string pad(static_cast<std::size_t>(spaces), ' ');
    std::string out = pad;
    for (char c : s) {
      out += c;
      // Also follows a newline at the very end: "a\n" indented by 2 gives "  a\n  ". An empty text
      // gives the padding alone.
      if (c == '\n') out += pad;
    }
    return out;
  };
  AddNative(f, "indent", {I, S}, [indent](Args a) -> Result {
    auto out = indent(a[0].AsInt(), a[1].AsString());
    if (!out) return errors::Fail(out.error());
    return Str(std::move(*out));
  });
  AddNative(f, "nindent", {I, S}, [indent](Args a) -> Result {
    auto out = indent(a[0].AsInt(), a[1].AsString());
    if (!out) return errors::Fail(out.error());
    // The leading newline lets a template start the block on a line of its own; it is added after
    // the size check in `indent`.
    return Str("\n" + *out);
  });
  AddNative(f, "replace", {S, S, S}, [](Args a) -> Result {
    auto r = ReplaceText(a[2].AsString(), a[0].AsString(), a[1].AsString());
    if (!r) return errors::Fail(r.error());
    return Str(std::move(*r));
  });
  AddNative(f, "plural", {S, S, I}, [](Args a) -> Result {
    // Exactly 1 takes the first text; 0 and negative counts take the second.
    return Str(std::string(a[2].AsInt() == 1 ? a[0].AsString() : a[1].AsString()));
  });
  // Takes the function that names the algorithm and calls it when hashing, so the three sums share
  // this code. `n` is set to the digest length in bytes, and the text has twice as many
  // characters: 40 for SHA-1.
  auto digest = [](const EVP_MD* (*md)()) {
    return [md](Args a) -> Result {
      std::string_view s = a[0].AsString();
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      EVP_Digest(s.data(), s.size(), out, &n, md(), nullptr);
      std::string hex;
      // Two hex digits and the terminating zero of snprintf.
      char b[3];
      for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", out[i]);
        hex += b;
      }
      return Str(std::move(hex));
    };
  };
  AddNative(f, "sha1sum", {S}, digest(EVP_sha1));
  AddNative(f, "sha256sum", {S}, digest(EVP_sha256));
  AddNative(f, "sha512sum", {S}, digest(EVP_sha512));
  AddNative(f, "adler32sum", {S}, [](Args a) -> Result {
    // Adler-32: `x` sums the bytes starting at 1, and `y` sums the values of `x`. For "a" both are
    // 98, and the result is 98 * 65536 + 98 = 6422626. An empty text gives 1.
    std::uint32_t x = 1, y = 0;
    for (unsigned char c : a[0].AsString()) {
      // Reducing at every byte keeps both sums below 65536, so they fill separate halves of the
      // result.
      x = (x + c) % 65521;
      y = (y + x) % 65521;
    }
    // Written in decimal, unlike the hexadecimal of the hash functions above.
    return Str(std::to_string((y << 16) | x));
  });
  AddNative(f, "toString", {A}, [](Args a) -> Result { return Str(ToStringValue(a[0])); });
}

}  // namespace vuvedu::tmpl
