// List functions, and the functions that split texts into lists or join lists into texts.
#include <algorithm>
#include <cmath>

#include "platform/template/format.h"
#include "platform/template/library.h"
#include "platform/template/text.h"

namespace vuvedu::tmpl {

namespace listfn {

constexpr Param A = Param::kAny, S = Param::kString, I = Param::kInt;

// Go's own panic text for a nil dereference. Items and slice report it when their list argument is
// nil.
const char kNilDeref[] = "runtime error: invalid memory address or nil pointer dereference";

// The items of a list argument; the library's complaint (`what` with the value's kind) for
// anything else, and the runtime's for nothing at all.
errors::Result<ValueList> Items(const Value& v, std::string_view prefix, std::string_view suffix) {
  // Nil is ruled out before the type check, so it gets the runtime's text and not the message
  // built from the prefix and the value's kind.
  if (v.IsNilish()) return errors::Fail("{}", kNilDeref);
  if (v.type() != Type::kList)
    return errors::Fail("{}{}{}", prefix, KindName(v), suffix);
  auto items = ListItems(v, "");
  if (!items) return items;
  // The charge grows with the length, one step plus one per 16 items: an empty list costs 1, a
  // list of 40 costs 3. A refused charge becomes the caller's error.
  if (auto st = SpendSteps(items->size() / 16 + 1); !st) return errors::Fail(st.error());
  return items;
}

// Supplies the wording shared by the callers that say "Cannot find"; `fn` goes into the message
// only. The formatted prefix is a temporary, but it lives until the return expression ends, which
// is long enough for the view Items takes.
errors::Result<ValueList> FindItems(const Value& v, std::string_view fn) {
  return Items(v, fmt::format("Cannot find {} on type ", fn), "");
}

Value AnyList(ValueList items) { return Value::NewList(Elem::kAny, std::move(items)); }

// A linear scan with a deep comparison per item, so calling it once per element, as uniq and
// without do, costs the product of the two lengths.
bool Contains(const ValueList& items, const Value& v) {
  return std::any_of(items.begin(), items.end(), [&](const Value& x) { return DeepEqual(x, v); });
}

// The library's text list of a value: the texts of a list's non-nil elements, or the one text
// of any other value (nothing for nil).
std::vector<std::string> TextsOf(const Value& v) {
  std::vector<std::string> out;
  if (v.IsNilish()) return out;
  if (v.type() != Type::kList) {
    out.push_back(ToStringValue(v));
    return out;
  }
  for (std::size_t i = 0; i < v.Size(); ++i) {
    // Both the nil test and the text conversion work on the unboxed element. Skipped elements
    // leave no gap, so the result can be shorter than the list.
    Value e = v.At(i).Unboxed();
    if (e.IsNilish()) continue;
    out.push_back(ToStringValue(e));
  }
  return out;
}

// strings.SplitN: all pieces when n < 0, none when n == 0; an empty separator splits between
// characters.
errors::Result<std::vector<std::string>> SplitText(std::string_view s, std::string_view sep,
                                                   std::int64_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < s.size(); i += len) {
      // The last permitted piece takes the whole remainder: "abc" with n = 2 gives "a" and "bc". A
      // negative n never stops here.
      if (n > 0 && static_cast<std::int64_t>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      // DecodeRune reports the character's byte length through `len`, which cuts the piece and
      // then advances `i` in the loop header.
      DecodeRune(s, i, &len);
      out.emplace_back(s.substr(i, len));
    }
    if (auto st = SpendSteps(out.size() / 16 + 1); !st) return errors::Fail(st.error());
    return out;
  }
  std::size_t from = 0;
  // The count is tested before the search, so at most n - 1 pieces are cut here and the remainder
  // makes the n-th: "a,b,c" with n = 2 gives "a" and "b,c". With n = 1 nothing is searched at all.
  for (std::size_t at; (n < 0 || static_cast<std::int64_t>(out.size()) < n - 1) &&
                       (at = s.find(sep, from)) != std::string_view::npos;
       from = at + sep.size())
    out.emplace_back(s.substr(from, at - from));
  // The tail is added even when empty, so "a," gives "a" and "", and an empty text gives one empty
  // piece.
  out.emplace_back(s.substr(from));
  if (auto st = SpendSteps(out.size() / 16 + 1); !st) return errors::Fail(st.error());
  return out;
}

// Keys are an underscore and the zero-based index: "a,b" split on the comma becomes _0 = "a" and
// _1 = "b".
Value PieceMap(const std::vector<std::string>& pieces) {
  ValueMap m;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    m.emplace(fmt::format("_{}", i), Value::String(pieces[i]));
  return Value::NewMap(Elem::kString, std::move(m));
}

}  // namespace listfn

void AddListFunctions(FuncMap& f) {
  using namespace listfn;
  auto make_list = [](Args a) -> Result {
    ValueList items(a.begin(), a.end());
    return AnyList(std::move(items));
  };
  AddNative(f, "list", {A}, make_list, true);
  AddNative(f, "tuple", {A}, make_list, true);

  // Each of these has a must-form that fails the same way: a wrong type ends execution.
  auto both = [&](const std::string& name, std::initializer_list<Param> params, NativeFn fn,
                  bool variadic = false) {
    AddNative(f, name, params, fn, variadic);
    std::string must = "must" + name;
    // Index 4 is the first letter after "must", so "first" is also registered as "mustFirst". The
    // cast to unsigned char is there because toupper is undefined for negative values.
    must[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(must[4])));
    AddNative(f, must, params, fn, variadic);
  };
  both("first", {A}, [](Args a) -> Result {
    auto l = FindItems(a[0], "first");
    if (!l) return errors::Fail(l.error());
    // An empty list answers nil and is no error; front() on an empty list would be undefined.
    return l->empty() ? Value::Nil() : l->front();
  });
  both("last", {A}, [](Args a) -> Result {
    auto l = FindItems(a[0], "last");
    if (!l) return errors::Fail(l.error());
    return l->empty() ? Value::Nil() : l->back();
  });
  both("rest", {A}, [](Args a) -> Result {
    auto l = FindItems(a[0], "rest");
    if (!l) return errors::Fail(l.error());
    // The empty case must leave early, since begin() + 1 would otherwise run past the end.
    if (l->empty()) return AnyList({});
    return AnyList(ValueList(l->begin() + 1, l->end()));
  });
  both("initial", {A}, [](Args a) -> Result {
    auto l = FindItems(a[0], "initial");
    if (!l) return errors::Fail(l.error());
    if (l->empty()) return AnyList({});
    return AnyList(ValueList(l->begin(), l->end() - 1));
  });
  auto push = [](Args a) -> Result {
    auto l = Items(a[0], "Cannot push on type ", "");
    if (!l) return errors::Fail(l.error());
    // `l` is this call's own list of items, so the new element goes into the list returned below.
    l->push_back(a[1]);
    return AnyList(std::move(*l));
  };
  both("append", {A, A}, push);
  both("push", {A, A}, push);
  both("prepend", {A, A}, [](Args a) -> Result {
    auto l = Items(a[0], "Cannot prepend on type ", "");
    if (!l) return errors::Fail(l.error());
    l->insert(l->begin(), a[1]);
    return AnyList(std::move(*l));
  });
  both("reverse", {A}, [](Args a) -> Result {
    auto l = FindItems(a[0], "reverse");
    if (!l) return errors::Fail(l.error());
    std::reverse(l->begin(), l->end());
    return AnyList(std::move(*l));
  });
  both("uniq", {A}, [](Args a) -> Result {
    auto l = FindItems(a[0], "uniq");
    if (!l) return errors::Fail(l.error());
    ValueList out;
    for (auto& v : *l) {
      // Charged for every input element in proportion to the items kept so far, because Contains
      // scans all of those: with 32 kept, each further element costs 3 steps.
      if (auto st = SpendSteps(out.size() / 16 + 1); !st) return errors::Fail(st.error());
      // The first of several equal items survives and the order is kept. The move comes after the
      // comparison, which still needs the value.
      if (!Contains(out, v)) out.push_back(std::move(v));
    }
    return AnyList(std::move(out));
  });
  both(
      "without", {A, A},
      [](Args a) -> Result {
        auto l = FindItems(a[0], "without");
        if (!l) return errors::Fail(l.error());
        // Every argument after the list is a value to leave out, and all items equal to any of
        // them go.
        ValueList omit(a.begin() + 1, a.end());
        ValueList out;
        for (auto& v : *l)
          if (!Contains(omit, v)) out.push_back(std::move(v));
        return AnyList(std::move(out));
      },
      true);
  both("has", {A, A}, [](Args a) -> Result {
    // The list is the second argument, the sought value the first. A nil list simply contains
    // nothing, so it must be caught before FindItems, which would fail on it.
    if (a[1].IsNilish()) return Value::Bool(false);
    auto l = FindItems(a[1], "has");
    if (!l) return errors::Fail(l.error());
    return Value::Bool(Contains(*l, a[0]));
  });
  both("compact", {A}, [](Args a) -> Result {
    auto l = Items(a[0], "Cannot compact on type ", "");
    if (!l) return errors::Fail(l.error());
    ValueList out;
    for (auto& v : *l)
      if (IsTrue(v)) out.push_back(std::move(v));
    return AnyList(std::move(out));
  });
  both(
      "slice", {A, A},
      [](Args a) -> Result {
        const Value& list = a[0];
        if (list.IsNilish()) return errors::Fail("{}", kNilDeref);
        if (list.type() != Type::kList)
          return errors::Fail("list should be type of slice or array but {}", KindName(list));
        auto n = static_cast<std::int64_t>(list.Size());
        // The library answers nothing for an empty list, whatever the bounds.
        if (n == 0) return Value::Nil();
        std::int64_t lo = 0, hi = n;
        if (a.size() > 1) lo = ToInt64Value(a[1]);
        if (a.size() > 2) hi = ToInt64Value(a[2]);
        // The bounds are half-open, as in Go: 1 and 3 on a four-item list pick the second and
        // third items. Past this check 0 <= lo <= hi <= n holds, which the index casts below rely
        // on; lo == hi gives an empty list.
        if (lo < 0 || hi < lo || hi > n)
          return errors::Fail("reflect.Value.Slice: slice index out of bounds");
        ValueList out;
        for (std::int64_t i = lo; i < hi; ++i) {
          Value e = list.At(static_cast<std::size_t>(i)).Unboxed();
          out.push_back(e.IsInvalid() ? Value::Nil() : std::move(e));
        }
        // Keeps the element type of the source list, where the other list functions here return a
        // list of any.
        return Value::NewList(list.elem(), std::move(out));
      },
      true);
  both("chunk", {I, A}, [](Args a) -> Result {
    std::int64_t size = a[0].AsInt();
    auto l = Items(a[1], "Cannot chunk type ", "");
    if (!l) return errors::Fail(l.error());
    auto n = static_cast<std::int64_t>(l->size());
    // Rounds the chunk count up: 7 items by 3 give floor(6 / 3) + 1 = 3, and no items give
    // floor(-1 / 3) + 1 = 0. Doubles let a size of 0 through without a trap.
    double chunks = std::floor(static_cast<double>(n - 1) / static_cast<double>(size)) + 1;
    // Written as a negated comparison so that NaN fails too: size 0 gives NaN for one item and
    // infinity for more. The upper bound also keeps the cast to an integer in range.
    if (!(chunks >= 0) || chunks > 1e15)
      return errors::Fail("runtime error: makeslice: len out of range");
    auto cs = static_cast<std::int64_t>(chunks);
    ValueList out;
    for (std::int64_t i = 0; i < cs; ++i) {
      std::int64_t len = size;
      if (i == cs - 1) {
        // The last chunk takes the remainder, 1 for 7 items by 3. A remainder of 0, as for 6 by 3,
        // means that it is full.
        len = static_cast<std::int64_t>(std::floor(std::fmod(static_cast<double>(n),
                                                             static_cast<double>(size))));
        if (len == 0) len = size;
      }
      // A negative size can still yield one chunk, for example with an empty list, and then `len`
      // is negative here.
      if (len < 0) return errors::Fail("runtime error: makeslice: len out of range");
      ValueList chunk;
      for (std::int64_t k = 0; k < len; ++k) {
        std::int64_t at = i * size + k;
        if (at >= n) return errors::Fail("runtime error: index out of range [{}] with length {}", at, n);
        chunk.push_back((*l)[static_cast<std::size_t>(at)]);
      }
      out.push_back(AnyList(std::move(chunk)));
    }
    return Value::NewList(Elem::kAnyList, std::move(out));
  });
  AddNative(
      f, "concat", {A},
      [](Args a) -> Result {
        ValueList out;
        for (const auto& v : a) {
          // One nil or non-list argument fails the whole call; no arguments give an empty list.
          auto l = Items(v, "Cannot concat type ", " as list");
          if (!l) return errors::Fail(l.error());
          for (auto& e : *l) out.push_back(std::move(e));
        }
        return AnyList(std::move(out));
      },
      true);

  // Texts and lists of texts.
  AddNative(f, "split", {S, S}, [](Args a) -> Result {
    // The separator comes first and the text second, the reverse of SplitText's order.
    auto pieces = SplitText(a[1].AsString(), a[0].AsString(), -1);
    if (!pieces) return errors::Fail(pieces.error());
    return PieceMap(*pieces);
  });
  AddNative(f, "splitn", {S, I, S}, [](Args a) -> Result {
    auto pieces = SplitText(a[2].AsString(), a[0].AsString(), a[1].AsInt());
    if (!pieces) return errors::Fail(pieces.error());
    return PieceMap(*pieces);
  });
  AddNative(f, "splitList", {S, S}, [](Args a) -> Result {
    auto pieces = SplitText(a[1].AsString(), a[0].AsString(), -1);
    if (!pieces) return errors::Fail(pieces.error());
    return TextList(std::move(*pieces));
  });
  AddNative(f, "join", {S, A}, [](Args a) -> Result {
    std::string out;
    auto texts = TextsOf(a[1]);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Separators go between texts only, and TextsOf has already dropped nil elements, so "a",
      // nil, "b" joined with "-" is "a-b".
      if (i) out += a[0].AsString();
      out += texts[i];
      // Checked after each piece, so an oversized result stops growing at the piece that crosses
      // the limit.
      if (auto st = CheckSize(out.size(), "join"); !st) return errors::Fail(st.error());
    }
    return Value::String(std::move(out));
  });
  AddNative(f, "sortAlpha", {A}, [](Args a) -> Result {
    if (a[0].type() != Type::kList) return TextList({ToStringValue(a[0])});
    auto texts = TextsOf(a[0]);
    // Plain byte order, not a locale's: "B" sorts before "a", and "10" before "9".
    std::sort(texts.begin(), texts.end());
    return TextList(std::move(texts));
  });
  AddNative(f, "toStrings", {A}, [](Args a) -> Result { return TextList(TextsOf(a[0])); });
}

}  // namespace vuvedu::tmpl
