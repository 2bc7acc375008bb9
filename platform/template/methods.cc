/*
 * Holds the tables of methods that templates can call on times, durations, months, weekdays and
 * semantic versions, and finds an entry by receiver type and name. FindMethod picks the table for
 * the type and returns a pointer into it. Each table is built on first use and deliberately never
 * freed, so those pointers stay valid until the program ends. An entry pairs its parameter types
 * with a closure that reads its arguments by position without checking them, so the caller must
 * first match the count and convert each argument to the declared type. The receiver must likewise
 * be of the type used for the lookup.
 */
#include "platform/template/methods.h"

#include <map>

#include "platform/template/numbers.h"
#include "platform/template/times.h"

namespace vuvedu::tmpl {

namespace {

using MethodTable = std::map<std::string, Method, std::less<>>;

// Tags the result as int64. Argument checks compare types exactly, so such a result does not fit a
// parameter declared kInt.
Value I64(std::int64_t v) { return Value::Int(v, Type::kInt64); }

// A multiple of `d` since the zero time (year 1), rounding down or to the nearest, as times
// round.
GoTime RoundTime(const GoTime& t, std::int64_t d, bool nearest) {
  // A zero or negative step leaves the time as it is, including its monotonic mark.
  if (d <= 0) return t;
  constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  // Nanoseconds since year 1 need more than 64 bits: a date in 2024 is about 6.4e19 of them, while
  // int64 ends near 9.2e18.
  __int128 since = (static_cast<__int128>(t.sec) - kZeroSec) * 1000000000 + t.nsec;
  __int128 r = since % d;
  // The remainder is negative for times before year 1. Adding `d` turns the cut into true rounding
  // down, so -25 with a step of 10 is cut to -30 rather than -20.
  if (r < 0) r += d;
  __int128 cut = since - r;
  // A half goes to the later time, before year 1 as well: 25 with a step of 10 becomes 30, and -25
  // becomes -20.
  if (nearest && r + r >= d) cut += d;
  // The shift is smaller than `d` in size, so it fits in int64 although the two totals may not.
  GoTime out = AddDuration(t, static_cast<std::int64_t>(cut - since));
  out.monotonic = false;
  return out;
}

const MethodTable& TimeMethods() {
  static const MethodTable* kTable = [] {
    auto* t = new MethodTable();
    // Takes a pointer to a Civil field, so one closure shape serves several entries. The field is
    // fixed when the table is built, and the calendar parts are worked out anew on each call.
    auto civil = [](int Civil::*field) {
      return Method{{}, [field](const Value& r, Args) -> Result {
                      return Value::Int(CivilOf(r.time()).*field);
                    }};
    };
    (*t)["Day"] = civil(&Civil::day);
    (*t)["Hour"] = civil(&Civil::hour);
    (*t)["Minute"] = civil(&Civil::minute);
    (*t)["Second"] = civil(&Civil::second);
    (*t)["YearDay"] = civil(&Civil::yday);
    (*t)["Year"] = {{}, [](const Value& r, Args) -> Result {
                      return Value::Int(CivilOf(r.time()).year);
                    }};
    (*t)["Month"] = {{}, [](const Value& r, Args) -> Result {
                       // The kMonth tag lets a template call String on the result, because
                       // FindMethod sends months and weekdays to the named-integer table.
                       return Value::Int(CivilOf(r.time()).month, Type::kMonth);
                     }};
    (*t)["Weekday"] = {{}, [](const Value& r, Args) -> Result {
                         return Value::Int(CivilOf(r.time()).weekday, Type::kWeekday);
                       }};
    (*t)["Nanosecond"] = {{}, [](const Value& r, Args) -> Result {
                            return Value::Int(r.time().nsec);
                          }};
    (*t)["Unix"] = {{}, [](const Value& r, Args) -> Result { return I64(r.time().sec); }};
    (*t)["UnixMilli"] = {{}, [](const Value& r, Args) -> Result {
                           // The nanosecond part is added even when the seconds are negative: half
                           // a second before 1970 is sec = -1 with nsec = 500000000, giving -1000
                           // + 500 = -500.
                           return I64(WrapAdd(WrapMul(r.time().sec, 1000), r.time().nsec / 1000000));
                         }};
    (*t)["UnixMicro"] = {{}, [](const Value& r, Args) -> Result {
                           return I64(WrapAdd(WrapMul(r.time().sec, 1000000), r.time().nsec / 1000));
                         }};
    (*t)["UnixNano"] = {{}, [](const Value& r, Args) -> Result {
                          // An int64 of nanoseconds reaches roughly from 1678 to 2262. Times
                          // outside that wrap around instead of failing.
                          return I64(WrapAdd(WrapMul(r.time().sec, 1000000000), r.time().nsec));
                        }};
    (*t)["Format"] = {{Param::kString}, [](const Value& r, Args a) -> Result {
                        return Value::String(TimeText(r.time(), a[0].AsString()));
                      }};
    (*t)["String"] = {{}, [](const Value& r, Args) -> Result {
                        return Value::String(TimeString(r.time()));
                      }};
    (*t)["IsZero"] = {{}, [](const Value& r, Args) -> Result {
                        // These are the seconds of year 1, the same origin RoundTime uses. The
                        // test looks at the instant alone, so the zone plays no part.
                        return Value::Bool(r.time().sec == -62135596800 && r.time().nsec == 0);
                      }};
    // The closure keeps a view, not a copy, of the name, and the table outlives this function.
    // Pass string literals only.
    auto zone = [](std::string_view name) {
      return Method{{}, [name](const Value& r, Args) -> Result {
                      auto t = InZone(r.time(), name);
                      if (!t) return errors::Fail(t.error());
                      return Value::Time(*t);
                    }};
    };
    (*t)["UTC"] = zone("UTC");
    (*t)["Local"] = zone("Local");
    (*t)["Location"] = {
        {}, [](const Value& r, Args) -> Result { return Value::String(LocationName(r.time())); }};
    (*t)["Zone"] = {{}, [](const Value&, Args) -> Result {
                      // Zone is listed so that a call to it gets this message rather than an
                      // unknown-method result. The trailing `true` sets bare_error, which marks
                      // the text as the language's own.
                      return errors::Fail(
                          "invalid function signature for Zone: second return value should be "
                          "error; is int");
                    },
                    true};
    (*t)["Add"] = {{Param::kDuration}, [](const Value& r, Args a) -> Result {
                     return Value::Time(AddDuration(r.time(), a[0].AsInt()));
                   }};
    (*t)["AddDate"] = {{Param::kInt, Param::kInt, Param::kInt}, [](const Value& r, Args a) -> Result {
                         const GoTime& g = r.time();
                         Civil c = CivilOf(g);
                         // Month and day are not normalised here: January 31 plus one month asks
                         // DaysOfDate for day 31 of month 2. The sums wrap, so huge arguments
                         // cause no undefined behaviour.
                         std::int64_t days =
                             DaysOfDate(WrapAdd(c.year, a[0].AsInt()), WrapAdd(c.month, a[1].AsInt()),
                                        WrapAdd(c.day, a[2].AsInt()));
                         // Builds the new reading from whole days plus the old time of day, so
                         // 15:30:00 adds 55800 seconds whatever the date. This is calendar
                         // arithmetic, unlike Add, which moves by elapsed time.
                         std::int64_t wall = WrapAdd(WrapMul(days, 86400),
                                                     c.hour * 3600 + c.minute * 60 + c.second);
                         return Value::Time(FromWall(g, wall, g.nsec));
                       }};
    (*t)["Sub"] = {{Param::kTime}, [](const Value& r, Args a) -> Result {
                     // The nanosecond difference may be negative and simply reduces the seconds: 2
                     // s 100 ns minus 1 s 900 ns is 1000000000 - 800 = 999999200. The 128-bit type
                     // holds the gap between far-apart times until it is clamped.
                     __int128 d = (static_cast<__int128>(r.time().sec) - a[0].time().sec) * 1000000000 +
                                  (r.time().nsec - a[0].time().nsec);
                     // Gaps beyond about 292 years do not fit a duration and become the nearest
                     // end of its range.
                     if (d > INT64_MAX) d = INT64_MAX;
                     if (d < INT64_MIN) d = INT64_MIN;
                     return Value::Duration(static_cast<std::int64_t>(d));
                   }};
    auto cmp = [](int want) {
      return Method{{Param::kTime}, [want](const Value& r, Args a) -> Result {
                      const GoTime &x = r.time(), &y = a[0].time();
                      // Seconds decide first and nanoseconds break a tie; the last comparison
                      // yields 1 or 0, which covers both later and equal. Zones are not compared,
                      // so one instant shown in two zones counts as Equal.
                      int c = x.sec < y.sec ? -1 : x.sec > y.sec ? 1 : x.nsec < y.nsec ? -1 : x.nsec > y.nsec;
                      return Value::Bool(c == want);
                    }};
    };
    (*t)["Before"] = cmp(-1);
    (*t)["After"] = cmp(1);
    (*t)["Equal"] = cmp(0);
    (*t)["Truncate"] = {{Param::kDuration}, [](const Value& r, Args a) -> Result {
                          // For times this rounds down from year 1, whereas Truncate on a duration
                          // goes towards zero.
                          return Value::Time(RoundTime(r.time(), a[0].AsInt(), false));
                        }};
    (*t)["Round"] = {{Param::kDuration}, [](const Value& r, Args a) -> Result {
                       return Value::Time(RoundTime(r.time(), a[0].AsInt(), true));
                     }};
    return t;
  }();
  return *kTable;
}

// The receiver's integer is a count of nanoseconds. The int64 conversions divide and drop the
// fraction towards zero, so Microseconds of -1500 ns is -1.
const MethodTable& DurationMethods() {
  static const MethodTable* kTable = [] {
    auto* t = new MethodTable();
    (*t)["String"] = {{}, [](const Value& r, Args) -> Result {
                        return Value::String(DurationString(r.AsInt()));
                      }};
    (*t)["Nanoseconds"] = {{}, [](const Value& r, Args) -> Result { return I64(r.AsInt()); }};
    (*t)["Microseconds"] = {{}, [](const Value& r, Args) -> Result { return I64(r.AsInt() / 1000); }};
    (*t)["Milliseconds"] = {{}, [](const Value& r, Args) -> Result {
                              return I64(r.AsInt() / 1000000);
                            }};
    auto unit = [](double per) {
      return Method{{}, [per](const Value& r, Args) -> Result {
                      std::int64_t d = r.AsInt();
                      // Whole units and the remainder are converted separately, so a long duration
                      // keeps more of its fraction than one division of the full count would. For
                      // Hours, 90 minutes is 5.4e12 ns: 1 whole unit plus 1.8e12 / 3.6e12 gives
                      // 1.5.
                      auto whole = static_cast<std::int64_t>(per);
                      return Value::Float(static_cast<double>(d / whole) +
                                          static_cast<double>(d % whole) / per);
                    }};
    };
    (*t)["Seconds"] = unit(1e9);
    (*t)["Minutes"] = unit(6e10);
    (*t)["Hours"] = unit(3.6e12);
    (*t)["Round"] = {{Param::kDuration}, [](const Value& r, Args a) -> Result {
                       // A step of zero or less returns the duration unchanged, and a result
                       // beyond int64 stops at the end of the range.
                       return Value::Duration(RoundDuration(r.AsInt(), a[0].AsInt(), true));
                     }};
    (*t)["Truncate"] = {{Param::kDuration}, [](const Value& r, Args a) -> Result {
                          return Value::Duration(RoundDuration(r.AsInt(), a[0].AsInt(), false));
                        }};
    (*t)["Abs"] = {{}, [](const Value& r, Args) -> Result {
                     std::int64_t d = r.AsInt();
                     // The smallest int64 has no positive counterpart, so it maps to the largest
                     // value instead of overflowing on negation.
                     return Value::Duration(d >= 0 ? d : d == INT64_MIN ? INT64_MAX : -d);
                   }};
    return t;
  }();
  return *kTable;
}

// One table serves months and weekdays, so String has to look at the receiver's type when called.
// Anything not tagged kMonth is named as a weekday.
const MethodTable& NamedIntMethods() {
  static const MethodTable* kTable = [] {
    auto* t = new MethodTable();
    (*t)["String"] = {{}, [](const Value& r, Args) -> Result {
                        return Value::String(r.type() == Type::kMonth
                                                 ? MonthName(static_cast<int>(r.AsInt()))
                                                 : WeekdayName(static_cast<int>(r.AsInt())));
                      }};
    return t;
  }();
  return *kTable;
}

const MethodTable& SemverMethods() {
  static const MethodTable* kTable = [] {
    auto* t = new MethodTable();
    auto part = [](std::uint64_t semver::Version::*field) {
      return Method{{}, [field](const Value& r, Args) -> Result {
                      // The unsigned part is stored as int64 bits under the kUint64 tag. Code
                      // reading it as a number must cast back, as ToFloat64Value does, or parts of
                      // 2^63 and above look negative.
                      return Value::Int(static_cast<std::int64_t>(r.semver().version.*field),
                                        Type::kUint64);
                    }};
    };
    (*t)["Major"] = part(&semver::Version::major);
    (*t)["Minor"] = part(&semver::Version::minor);
    (*t)["Patch"] = part(&semver::Version::patch);
    (*t)["Prerelease"] = {{}, [](const Value& r, Args) -> Result {
                            return Value::String(r.semver().version.prerelease);
                          }};
    (*t)["Metadata"] = {{}, [](const Value& r, Args) -> Result {
                          return Value::String(r.semver().version.metadata);
                        }};
    (*t)["Original"] = {{}, [](const Value& r, Args) -> Result {
                          // Returns the text kept beside the parsed version, while String writes
                          // the version out again from its parts, so the two can differ.
                          return Value::String(r.semver().original);
                        }};
    (*t)["String"] = {{}, [](const Value& r, Args) -> Result {
                        return Value::String(r.semver().version.String());
                      }};
    auto compare = [](const Value& r, const Value& other) {
      auto c = semver::Compare(r.semver().version, other.semver().version);
      // Reduces the ordering to exactly -1, 0 or 1, which the equality test in `relation` relies
      // on.
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    };
    (*t)["Compare"] = {{Param::kSemver}, [compare](const Value& r, Args a) -> Result {
                         // ConvertArg accepts nil for a kSemver parameter, so the argument may
                         // hold no version and must be tested before `compare` reads it.
                         // `relation` needs the same test.
                         if (a[0].IsNilish())
                           return errors::Fail("runtime error: invalid memory address or nil pointer dereference");
                         return Value::Int(compare(r, a[0]));
                       }};
    auto relation = [compare](int want) {
      return Method{{Param::kSemver}, [compare, want](const Value& r, Args a) -> Result {
                      if (a[0].IsNilish())
                        return errors::Fail("runtime error: invalid memory address or nil pointer dereference");
                      return Value::Bool(compare(r, a[0]) == want);
                    }};
    };
    (*t)["LessThan"] = relation(-1);
    (*t)["GreaterThan"] = relation(1);
    (*t)["Equal"] = relation(0);
    auto bump = [](int which) {
      return Method{{}, [which](const Value& r, Args) -> Result {
                      // Works on a copy, so the receiver keeps its version.
                      SemverValue v = r.semver();
                      semver::Version& s = v.version;
                      if (which == 2) {
                        // A version with a prerelease or metadata moves to its plain release
                        // without counting up: 1.2.3-beta becomes 1.2.3, and 1.2.3 becomes 1.2.4.
                        // The test must come before the two fields are cleared below.
                        if (s.prerelease.empty() && s.metadata.empty()) ++s.patch;
                      } else if (which == 1) {
                        // Lower parts restart at zero, so 1.2.3 becomes 1.3.0 here and 2.0.0 in
                        // the major branch. A prerelease does not hold back the count in either.
                        ++s.minor;
                        s.patch = 0;
                      } else {
                        ++s.major;
                        s.minor = s.patch = 0;
                      }
                      s.prerelease.clear();
                      s.metadata.clear();
                      // Without this, Original on the result would still return the text of the
                      // version before the bump.
                      v.original = s.String();
                      return Value::Semver(std::move(v));
                    }};
    };
    (*t)["IncMajor"] = bump(0);
    (*t)["IncMinor"] = bump(1);
    (*t)["IncPatch"] = bump(2);
    return t;
  }();
  return *kTable;
}

}  // namespace

// Returns null both for a type without methods and for a name its table lacks. The caller does not
// own the result and must not free it.
const Method* FindMethod(Type type, std::string_view name) {
  const MethodTable* table = nullptr;
  switch (type) {
    case Type::kTime:
      table = &TimeMethods();
      break;
    case Type::kDuration:
      table = &DurationMethods();
      break;
    case Type::kMonth:
    case Type::kWeekday:
      table = &NamedIntMethods();
      break;
    case Type::kSemver:
      table = &SemverMethods();
      break;
    default:
      return nullptr;
  }
  // The map's transparent comparison lets it search by string_view without making a string. Names
  // match by exact case.
  auto it = table->find(name);
  return it == table->end() ? nullptr : &it->second;
}

}  // namespace vuvedu::tmpl
