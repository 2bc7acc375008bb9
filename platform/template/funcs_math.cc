// Integer and floating-point math, sequences and number conversions.
//
// Integer math wraps around at the 64-bit limits, as the library's does. Floating-point math
// (addf, subf, mulf, divf, add1f) is decimal: each operand is taken by its shortest decimal
// form, so 0.1 + 0.2 is 0.3; quotients keep 16 decimal places.
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "platform/template/format.h"
#include "platform/template/library.h"
#include "platform/template/numbers.h"

namespace vuvedu::tmpl {

namespace mathfn {

constexpr Param A = Param::kAny, I = Param::kInt, S = Param::kString;

// Integer arithmetic answers with the int64 kind; functions such as until and atoi use Value::Int
// without a kind instead.
Value I64(std::int64_t v) { return Value::Int(v, Type::kInt64); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A decimal number: mantissa * 10^exp.
struct Decimal {
  // BN_new starts at zero, so a fresh Decimal is 0. The owning pointer makes the type move-only,
  // which is why copies below go through BN_copy.
  Bn m{BN_new()};
  std::int64_t exp = 0;
};

// `n` must not be negative, because the cast to an unsigned word would turn it into a huge
// exponent. Rescale and Div make sure of that before they call.
Bn Pow10(std::int64_t n) {
  Bn r(BN_new()), ten(BN_new());
  BN_set_word(ten.get(), 10);
  BN_CTX* ctx = BN_CTX_new();
  Bn e(BN_new());
  BN_set_word(e.get(), static_cast<BN_ULONG>(n));
  BN_exp(r.get(), ten.get(), e.get(), ctx);
  BN_CTX_free(ctx);
  return r;
}

errors::Result<Decimal> FromFloat(double d) {
  if (!std::isfinite(d))
    return errors::Fail("Cannot create a Decimal from {}", FloatText(d));
  Decimal out;
  // Zero needs no digits: the fresh Decimal already stands for it.
  if (d == 0) return out;
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // That is what makes 0.1 exactly 1 * 10^-1 here.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::int64_t exp10 = std::atoll(std::string(sci.substr(e + 1)).c_str());
  bool neg = !digits.empty() && digits[0] == '-';
  // The sign has to go before the digits are counted, or it would shift the exponent by one.
  if (neg) digits.erase(0, 1);
  BIGNUM* m = out.m.get();
  // BN_dec2bn fills the number that `m` already points to, so `out.m` stays its owner.
  BN_dec2bn(&m, digits.c_str());
  if (neg) BN_set_negative(out.m.get(), 1);
  // Moves the point behind the last digit: 12.5 is written 1.25e+01, so the digits 125 with
  // exponent 1 - 2 = -1 give 125 * 10^-1.
  out.exp = exp10 - static_cast<std::int64_t>(digits.size() - 1);
  return out;
}

// Brings `d` to the exponent `exp` (<= d.exp).
void Rescale(Decimal& d, std::int64_t exp) {
  // The exponent is only ever lowered, which keeps the value exact: 5 * 10^1 brought to -1 becomes
  // 500 * 10^-1.
  if (d.exp <= exp) return;
  Bn p = Pow10(d.exp - exp);
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(d.m.get(), d.m.get(), p.get(), ctx);
  BN_CTX_free(ctx);
  d.exp = exp;
}

// Both sides are brought to the smaller exponent, so nothing is rounded: 0.1 + 0.25 becomes (10 +
// 25) * 10^-2. `b` is taken by value because it is rescaled as well.
void Add(Decimal& a, Decimal b, bool subtract) {
  std::int64_t exp = std::min(a.exp, b.exp);
  Rescale(a, exp);
  Rescale(b, exp);
  if (subtract) {
    BN_sub(a.m.get(), a.m.get(), b.m.get());
  } else {
    BN_add(a.m.get(), a.m.get(), b.m.get());
  }
}

void Mul(Decimal& a, const Decimal& b) {
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(a.m.get(), a.m.get(), b.m.get(), ctx);
  BN_CTX_free(ctx);
  // Mantissas multiply and exponents add, exactly: 12.5 * 0.2 is 125 * 2 with exponent -2, that is
  // 2.5.
  a.exp += b.exp;
}

// a / b rounded half away from zero to 16 decimal places.
errors::Status Div(Decimal& a, const Decimal& b) {
  if (BN_is_zero(b.m.get())) return errors::Fail("decimal division by 0");
  constexpr std::int64_t kPlaces = 16;
  // a.m * 10^(a.exp - b.exp + kPlaces + 1) / b.m, then round the last digit away.
  std::int64_t shift = a.exp - b.exp + kPlaces + 1;
  Bn num(BN_dup(a.m.get()));
  Bn den(BN_dup(b.m.get()));
  BN_CTX* ctx = BN_CTX_new();
  // A negative shift scales the divisor up instead of the dividend down, so no digits are lost
  // before the division and Pow10 gets a non-negative argument.
  if (shift >= 0) {
    Bn p = Pow10(shift);
    BN_mul(num.get(), num.get(), p.get(), ctx);
  } else {
    Bn p = Pow10(-shift);
    BN_mul(den.get(), den.get(), p.get(), ctx);
  }
  // The sign is noted and then cleared, so that the rounding below works on magnitudes; this is
  // what makes halves go away from zero on both sides.
  bool neg = BN_is_negative(num.get()) != BN_is_negative(den.get());
  BN_set_negative(num.get(), 0);
  BN_set_negative(den.get(), 0);
  Bn q(BN_new()), rem(BN_new());
  BN_div(q.get(), rem.get(), num.get(), den.get(), ctx);
  // q has one digit more than kept: round on it.
  Bn ten(BN_new()), last(BN_new());
  BN_set_word(ten.get(), 10);
  // Splits off the extra digit. For 2 / 3 the quotient is 17 sixes; the last 6 rounds the
  // remaining 16 up to 6666666666666667 * 10^-16.
  BN_div(q.get(), last.get(), q.get(), ten.get(), ctx);
  BN_ULONG digit = BN_get_word(last.get());
  if (digit >= 5) BN_add_word(q.get(), 1);
  BN_CTX_free(ctx);
  if (neg && !BN_is_zero(q.get())) BN_set_negative(q.get(), 1);
  a.m = std::move(q);
  a.exp = -kPlaces;
  return {};
}

double ToDouble(const Decimal& d) {
  char* text = BN_bn2dec(d.m.get());
  // Writes mantissa and exponent as text, 35 and -2 as "35e-2", and lets strtod round once to the
  // nearest double. With no decimal point in it, the text doesn't depend on the locale.
  std::string s = std::string(text) + "e" + std::to_string(d.exp);
  // BN_bn2dec allocates the text, and OpenSSL's own free function must release it.
  OPENSSL_free(text);
  return std::strtod(s.c_str(), nullptr);
}

using DecOp = errors::Status (*)(Decimal&, const Decimal&);

// Applies `op` from left to right and stays in decimal until the end, so only the final conversion
// to double rounds, apart from Div's own rounding at each division. With `from_zero` an empty
// argument list gives 0; without it a[0] must exist, since it is the starting value.
Result DecimalFold(Args a, DecOp op, bool from_zero) {
  Decimal acc;
  std::size_t i = 0;
  if (!from_zero) {
    auto first = FromFloat(ToFloat64Value(a[0]));
    if (!first) return errors::Fail(first.error());
    acc = std::move(*first);
    i = 1;
  }
  for (; i < a.size(); ++i) {
    auto d = FromFloat(ToFloat64Value(a[i]));
    if (!d) return errors::Fail(d.error());
    if (auto st = op(acc, *d); !st) return errors::Fail(st.error());
  }
  return Value::Float(ToDouble(acc));
}

errors::Status DecAdd(Decimal& a, const Decimal& b) {
  // Add consumes its second operand and Decimal can't be copied implicitly, so the constant `b` is
  // duplicated by hand.
  Decimal copy;
  BN_copy(copy.m.get(), b.m.get());
  copy.exp = b.exp;
  Add(a, std::move(copy), false);
  return {};
}
errors::Status DecSub(Decimal& a, const Decimal& b) {
  Decimal copy;
  BN_copy(copy.m.get(), b.m.get());
  copy.exp = b.exp;
  Add(a, std::move(copy), true);
  return {};
}
errors::Status DecMul(Decimal& a, const Decimal& b) {
  Mul(a, b);
  return {};
}
errors::Status DecDiv(Decimal& a, const Decimal& b) { return Div(a, b); }

// The ints from `start` towards `stop` (not reached) by `step`, as untilStep makes them.
errors::Result<std::vector<std::int64_t>> Steps(std::int64_t start, std::int64_t stop,
                                                std::int64_t step) {
  std::vector<std::int64_t> out;
  auto push = [&](std::int64_t v) -> errors::Status {
    // Each number is paid for before it is stored, so a huge range ends with an error when the
    // budget runs out.
    if (auto st = SpendSteps(1); !st) return st;
    out.push_back(v);
    return {};
  };
  if (stop < start) {
    // A step that leads away from `stop`, or a step of 0 that would never arrive, gives an empty
    // list. Counting down, 5 to 0 by -2 gives 5, 3, 1.
    if (step >= 0) return out;
    for (std::int64_t i = start; i > stop; i = WrapAdd(i, step))
      if (auto st = push(i); !st) return errors::Fail(st.error());
    return out;
  }
  // Also covers start == stop, where a positive step passes this test but the loop below has
  // nothing to do. Counting up, 0 to 10 by 3 gives 0, 3, 6, 9.
  if (step <= 0) return out;
  for (std::int64_t i = start; i < stop; i = WrapAdd(i, step))
    if (auto st = push(i); !st) return errors::Fail(st.error());
  return out;
}

Value IntList(const std::vector<std::int64_t>& v) {
  ValueList items;
  items.reserve(v.size());
  for (auto i : v) items.push_back(Value::Int(i));
  return Value::NewList(Elem::kInt, std::move(items));
}

// Takes the whole Result of Steps, so seq can pass it on directly and a failure goes through
// unchanged. An empty sequence gives an empty text.
errors::Result<std::string> Joined(errors::Result<std::vector<std::int64_t>> v) {
  if (!v) return errors::Fail(v.error());
  std::string out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (i) out += ' ';
    out += std::to_string((*v)[i]);
  }
  return out;
}

}  // namespace mathfn

void AddMathFunctions(FuncMap& f) {
  using namespace mathfn;
  AddNative(
      f, "add", {A},
      [](Args a) -> Result {
        std::int64_t s = 0;
        for (const auto& v : a) s = WrapAdd(s, ToInt64Value(v));
        return I64(s);
      },
      true);
  AddNative(f, "add1", {A}, [](Args a) -> Result { return I64(WrapAdd(ToInt64Value(a[0]), 1)); });
  AddNative(f, "sub", {A, A}, [](Args a) -> Result {
    return I64(WrapSub(ToInt64Value(a[0]), ToInt64Value(a[1])));
  });
  AddNative(
      f, "mul", {A, A},
      [](Args a) -> Result {
        std::int64_t p = ToInt64Value(a[0]);
        for (std::size_t i = 1; i < a.size(); ++i) p = WrapMul(p, ToInt64Value(a[i]));
        return I64(p);
      },
      true);
  AddNative(f, "div", {A, A}, [](Args a) -> Result {
    std::int64_t x = ToInt64Value(a[0]), y = ToInt64Value(a[1]);
    if (y == 0) return errors::Fail("runtime error: integer divide by zero");
    // The smallest int64 divided by -1 doesn't fit and is undefined in C++, so the quotient is
    // made by a wrapping negation.
    if (y == -1) return I64(WrapSub(0, x));
    // Division truncates towards zero, so -7 by 2 is -3, and mod gives -1 for the same pair.
    return I64(x / y);
  });
  AddNative(f, "mod", {A, A}, [](Args a) -> Result {
    std::int64_t x = ToInt64Value(a[0]), y = ToInt64Value(a[1]);
    if (y == 0) return errors::Fail("runtime error: integer divide by zero");
    // Any remainder by -1 is 0; computing it with % would be undefined for the smallest int64.
    if (y == -1) return I64(0);
    return I64(x % y);
  });
  auto extreme = [](bool biggest) {
    // `biggest` is captured by value because the returned function outlives this call.
    return [biggest](Args a) -> Result {
      std::int64_t m = ToInt64Value(a[0]);
      for (std::size_t i = 1; i < a.size(); ++i) {
        std::int64_t v = ToInt64Value(a[i]);
        if (biggest ? v > m : v < m) m = v;
      }
      return I64(m);
    };
  };
  AddNative(f, "max", {A, A}, extreme(true), true);
  AddNative(f, "biggest", {A, A}, extreme(true), true);
  AddNative(f, "min", {A, A}, extreme(false), true);
  AddNative(f, "addf", {A}, [](Args a) { return DecimalFold(a, DecAdd, true); }, true);
  AddNative(f, "add1f", {A}, [](Args a) -> Result {
    // The constant 1 joins the argument as a second operand; the array only has to last for the
    // call to DecimalFold.
    Value args[] = {a[0], Value::Float(1)};
    return DecimalFold(args, DecAdd, false);
  });
  AddNative(f, "subf", {A, A}, [](Args a) { return DecimalFold(a, DecSub, false); }, true);
  AddNative(f, "mulf", {A, A}, [](Args a) { return DecimalFold(a, DecMul, false); }, true);
  AddNative(f, "divf", {A, A}, [](Args a) { return DecimalFold(a, DecDiv, false); }, true);
  auto extremef = [](bool biggest) {
    return [biggest](Args a) -> Result {
      double m = ToFloat64Value(a[0]);
      for (std::size_t i = 1; i < a.size(); ++i) {
        double v = ToFloat64Value(a[i]);
        m = biggest ? std::fmax(m, v) : std::fmin(m, v);
        if (std::isnan(v)) m = v;
      }
      return Value::Float(m);
    };
  };
  AddNative(f, "maxf", {A, A}, extremef(true), true);
  AddNative(f, "minf", {A, A}, extremef(false), true);
  AddNative(f, "floor", {A},
            [](Args a) -> Result { return Value::Float(std::floor(ToFloat64Value(a[0]))); });
  AddNative(f, "ceil", {A},
            [](Args a) -> Result { return Value::Float(std::ceil(ToFloat64Value(a[0]))); });
  AddNative(
      f, "round", {A, I, Param::kFloat},
      [](Args a) -> Result {
        double x = ToFloat64Value(a[0]);
        double pow = std::pow(10.0, static_cast<double>(a[1].AsInt()));
        double round_on = a.size() > 2 ? a[2].AsFloat() : 0.5;
        // Shifts the wanted places in front of the point and lets the fraction decide: 2.25 to one
        // place is 22.5, and 0.5 reaches the default threshold, so 23 and then 2.3. With a
        // threshold of 0.6 it gives 2.2.
        double digit = pow * x;
        double whole = 0;
        double frac = std::modf(digit, &whole);
        double r = frac >= round_on ? std::ceil(digit) : std::floor(digit);
        return Value::Float(r / pow);
      },
      true);
  AddNative(f, "until", {I}, [](Args a) -> Result {
    std::int64_t n = a[0].AsInt();
    // Counts away from 0 in the direction of `n`, which is left out: 3 gives 0, 1, 2 and -3 gives
    // 0, -1, -2.
    auto v = Steps(0, n, n < 0 ? -1 : 1);
    if (!v) return errors::Fail(v.error());
    return IntList(*v);
  });
  AddNative(f, "untilStep", {I, I, I}, [](Args a) -> Result {
    auto v = Steps(a[0].AsInt(), a[1].AsInt(), a[2].AsInt());
    if (!v) return errors::Fail(v.error());
    return IntList(*v);
  });
  AddNative(
      f, "seq", {I},
      [](Args a) -> Result {
        errors::Result<std::string> out = std::string();
        switch (a.size()) {
          case 1: {
            std::int64_t start = 1, end = a[0].AsInt(), inc = end < start ? -1 : 1;
            // Steps leaves out its stop, while seq includes its end, so the stop is moved one
            // further in the counting direction: 3 gives "1 2 3" and 0 gives "1 0".
            out = Joined(Steps(start, WrapAdd(end, inc), inc));
            break;
          }
          case 2: {
            std::int64_t start = a[0].AsInt(), end = a[1].AsInt(), step = end < start ? -1 : 1;
            out = Joined(Steps(start, WrapAdd(end, step), step));
            break;
          }
          case 3: {
            // With three arguments the step is in the middle: 0 2 10 gives "0 2 4 6 8 10".
            std::int64_t start = a[0].AsInt(), step = a[1].AsInt(), end = a[2].AsInt(), inc = 1;
            if (end < start) {
              inc = -1;
              // Leaves the switch with `out` still the empty text, since a positive step can't
              // reach a lower end.
              if (step > 0) break;
            }
            out = Joined(Steps(start, WrapAdd(end, inc), step));
            break;
          }
          default:
            break;
        }
        if (!out) return errors::Fail(out.error());
        return Value::String(std::move(*out));
      },
      true);
  AddNative(f, "atoi", {S}, [](Args a) -> Result {
    auto r = ParseInteger(a[0].AsString(), 10);
    // A number out of range keeps the value ParseInteger reports for it; other failures give 0.
    return Value::Int(r.ok || r.out_of_range ? r.value : 0);
  });
  AddNative(f, "int", {A}, [](Args a) -> Result { return Value::Int(ToInt64Value(a[0])); });
  AddNative(f, "int64", {A}, [](Args a) -> Result { return I64(ToInt64Value(a[0])); });
  AddNative(f, "float64", {A},
            [](Args a) -> Result { return Value::Float(ToFloat64Value(a[0])); });
  AddNative(f, "toDecimal", {A}, [](Args a) -> Result {
    // Reads the text in base 8, so 755 becomes 493. Unlike atoi, a number out of range gives 0
    // here.
    auto r = ParseInteger(ToStringValue(a[0]), 8);
    return I64(r.ok ? r.value : 0);
  });
  AddNative(f, "randInt", {I, I}, [](Args a) -> Result {
    // The upper bound is excluded: -5 and 5 give ten possible values, -5 to 4. A distance too
    // large for int64 wraps to a negative number and is refused like an empty range.
    std::int64_t lo = a[0].AsInt(), n = WrapSub(a[1].AsInt(), lo);
    if (n <= 0) return errors::Fail("invalid argument to Intn");
    auto un = static_cast<std::uint64_t>(n);
    // The largest multiple of `un` that fits. Draws at or above it are repeated, because keeping
    // them would make the low remainders slightly more likely than the others.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % un;
    std::uint64_t v = 0;
    do {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
        return errors::Fail("failed to read random bytes");
    } while (v >= limit);
    return Value::Int(WrapAdd(lo, static_cast<std::int64_t>(v % un)));
  });
}

}  // namespace vuvedu::tmpl
