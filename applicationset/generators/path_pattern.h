// Shell-style patterns over repository paths, as the Git generator's `directories` items write
// them. A pattern matches a whole path:
//   *        any run of characters other than "/"
//   ?        one character other than "/"
//   [abc]    one of the listed characters; [a-z] a range; [^abc] / [^a-z] any other character
//            (a class may match "/")
//   \x       the character x itself (inside a class too)
// Anything else stands for itself. Characters are UTF-8 code points.
//
//   auto pattern = PathPattern::Compile("apps/*");
//   if (!pattern) ...                 // "syntax error in pattern" and where
//   pattern->Matches("apps/web");     // true
//   pattern->Matches("apps/web/v1");  // false: "*" stops at "/"
//
// Unlike util/glob, there is no "**", no "{a,b}" and "!" does not negate a class.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::applicationset::generators {

class PathPattern {
 public:
  // Compiles `pattern`. A malformed pattern (an unterminated or empty class, a range missing an
  // end, a trailing "\") fails with "syntax error in pattern".
  static errors::Result<PathPattern> Compile(std::string_view pattern);

  // Whether the whole of `path` matches.
  bool Matches(std::string_view path) const;

  // One position of the pattern: a literal code point, "?" or a class.
  struct Atom {
    enum class Kind { kLiteral, kAny, kClass } kind = Kind::kLiteral;
    char32_t rune = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  // A run of atoms, preceded by a star or not.
  struct Chunk {
    bool star = false;
    std::vector<Atom> atoms;
  };

 private:
  std::vector<Chunk> chunks_;
  // A trailing "*" after the last chunk.
  bool trailing_star_ = false;
  // Chunks that follow a star.
  long star_chunks_ = 0;
  // The whole pattern is literal text: compare texts.
  bool literal_ = false;
  std::string text_;
};

}  // namespace vuvedu::applicationset::generators
