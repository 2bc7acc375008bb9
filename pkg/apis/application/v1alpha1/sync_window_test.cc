/*
 * Pins down when a sync window is open, whether a set of windows lets a sync go ahead, which
 * destinations a window applies to, and how windows are validated, edited and hashed. The
 * time-based checks build a window, turn a text into a fixed UTC instant and pass both to the
 * function under test, so the results do not depend on the machine's clock. Table-driven tests
 * loop over their rows under a SCOPED_TRACE, which names the row in a failure message. The tests
 * share no state beyond the two builder helpers.
 */
#include "pkg/apis/application/v1alpha1/sync_window.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <sstream>

#include "pkg/apis/application/v1alpha1/application.h"

namespace vuvedu::application::v1alpha1 {
namespace {

// Reads the text as UTC, since sys_seconds carries no zone. The check is an EXPECT because ASSERT
// macros can only be used in functions that return void, so a malformed text marks the test as
// failed but does not stop it.
Time At(const std::string& text) {
  std::istringstream in(text);
  date::sys_seconds tp;
  in >> date::parse("%Y-%m-%d %H:%M:%S", tp);
  EXPECT_FALSE(in.fail()) << text;
  return Time(tp);
}

// Builds a window that applies to any application, so tests spell out only what they vary. The
// zone stays empty unless given, which matters to the tests of Validate and HashIdentity, where an
// empty zone and "UTC" are told apart.
SyncWindow Window(std::string kind, std::string schedule, std::string duration,
                  std::string zone = "", bool manual = false) {
  SyncWindow w;
  w.kind = std::move(kind);
  w.schedule = std::move(schedule);
  w.duration = std::move(duration);
  w.time_zone = std::move(zone);
  w.manual_sync = manual;
  w.applications = {"*"};
  return w;
}

TEST(SyncWindowTest, OpenOnFixedClock) {
  struct Case {
    std::string schedule;
    std::string duration;
    std::string zone;
    std::string now;  // UTC
    bool open;
  };
  // The expected answers fit one rule: take the first start after now minus the duration, and the
  // window is open if that start lies before now. For 10:15 and 30m, the first start after 09:45
  // is 10:00, which is past, so open. For 10:45 the first start after 10:15 is 11:00, so closed.
  // At exactly 10:00:00 the start equals now and does not count yet, while 11:00:01 is one second
  // past its start.
  const Case cases[] = {
      {"0 * * * *", "30m", "", "2026-03-10 10:15:00", true},
      {"0 * * * *", "30m", "", "2026-03-10 10:45:00", false},
      {"0 * * * *", "30m", "", "2026-03-10 10:00:00", false},  // not yet open at the start
      {"0 * * * *", "30m", "", "2026-03-10 11:00:01", true},
      // Berlin wall clock: 09:00 is 08:00 UTC in winter and 07:00 UTC in summer.
      {"0 9 * * *", "1h", "Europe/Berlin", "2026-01-15 08:30:00", true},
      {"0 9 * * *", "1h", "Europe/Berlin", "2026-01-15 07:30:00", false},
      {"0 9 * * *", "1h", "Europe/Berlin", "2026-07-15 07:30:00", true},
      {"0 9 * * *", "1h", "Europe/Berlin", "2026-07-15 08:30:00", false},
      // Windows that span midnight, also across a year's end.
      {"0 22 * * *", "4h", "", "2026-03-10 23:59:00", true},
      {"0 22 * * *", "4h", "", "2026-03-11 01:00:00", true},
      {"0 22 * * *", "4h", "", "2026-03-11 02:30:00", false},
      {"0 23 31 12 *", "2h", "", "2027-01-01 00:30:00", true},
      {"0 23 * * *", "2h", "Europe/Berlin", "2026-07-15 22:30:00", true},  // 00:30 CEST
      // A schedule that never fires keeps the window closed.
      {"0 0 30 2 *", "8760h", "", "2026-03-10 10:00:00", false},
      // Durations at the ends of their range: a negative one puts the next start centuries
      // ahead (closed), a positive one keeps the window open since long ago.
      {"0 * * * *", "-2562047h", "", "2026-03-10 10:15:00", false},
      {"0 * * * *", "-2562047h", "America/New_York", "2026-03-10 10:15:00", false},
      {"0 * * * *", "-2562047h", "Asia/Tokyo", "2026-03-10 10:15:00", false},
      {"0 * * * *", "2562047h", "", "2026-03-10 10:15:00", true},
      {"0 * * * *", "2562047h", "Asia/Tokyo", "2262-04-01 00:00:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule + " " + c.duration + " " + c.zone + " at " + c.now);
    auto open = IsActiveAt(Window("allow", c.schedule, c.duration, c.zone), At(c.now));
    // Stops the test before the result is dereferenced, as an error holds no value to read. Rows
    // after a failing one are then not run.
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, c.open);
  }
}

TEST(SyncWindowTest, ParseErrors) {
  struct Case {
    std::string schedule;
    std::string duration;
    std::string want;
  };
  // The messages are compared in full, so the wording, the quoting and the repeated input are part
  // of the contract. A sixth field, a descriptor such as @hourly and a duration without a unit are
  // each refused rather than reinterpreted.
  const Case cases[] = {
      {"0 * * * * *", "1h",
       "cannot parse schedule '0 * * * * *': expected exactly 5 fields, found 6: 0 * * * * *"},
      {"@hourly", "1h", "cannot parse schedule '@hourly': descriptors are not accepted: @hourly"},
      {"0 * * * *", "30", "cannot parse duration '30': time: missing unit in duration \"30\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto open = IsActiveAt(Window("allow", c.schedule, c.duration), At("2026-03-10 10:00:00"));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), c.want);
  }
}

TEST(SyncWindowTest, CanSyncMatrix) {
  const Time now = At("2026-06-15 12:00:30");
  // Fires each minute and lasts an hour, so at 12:00:30 a start has already passed and the window
  // is open.
  auto open = [](std::string kind, bool manual = false) {
    return Window(std::move(kind), "* * * * *", "1h", "", manual);
  };
  // Fires once a year, at midnight on 1 January, for one minute, so it is closed at the June
  // instant used here.
  auto closed = [](std::string kind, bool manual = false) {
    return Window(std::move(kind), "0 0 1 1 *", "1m", "", manual);
  };
  struct Case {
    std::string name;
    SyncWindows windows;
    bool automatic;  // the answer for an automatic sync
    bool manual;     // the answer for a manual sync
  };
  // Open denies decide first: one of them blocks automatic syncs, and a manual sync passes only if
  // all open denies permit it. Without an open deny, an open allow lets both kinds through. If
  // allows exist but none is open, automatic syncs are blocked and a manual one needs the
  // permission of all those closed allows. A closed deny by itself blocks nothing, which is also
  // why the deny with the hugely negative duration gives true twice.
  const Case cases[] = {
      {"no windows", {}, true, true},
      {"open allow", {open("allow")}, true, true},
      {"open deny", {open("deny")}, false, false},
      {"open deny with manual sync", {open("deny", true)}, false, true},
      {"open denies, one without manual sync", {open("deny", true), open("deny")}, false, false},
      {"open deny beats open allow", {open("allow"), open("deny")}, false, false},
      {"closed allow", {closed("allow")}, false, false},
      {"closed allow with manual sync", {closed("allow", true)}, false, true},
      {"closed allows, one without manual sync",
       {closed("allow", true), closed("allow")},
       false,
       false},
      {"closed deny", {closed("deny")}, true, true},
      {"open and closed allow", {closed("allow"), open("allow")}, true, true},
      {"deny with the most negative duration",
       {Window("deny", "* * * * *", "-2562047h")},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto automatic = CanSyncAt(c.windows, false, now);
    auto manual = CanSyncAt(c.windows, true, now);
    ASSERT_TRUE(automatic && manual);
    EXPECT_EQ(*automatic, c.automatic);
    EXPECT_EQ(*manual, c.manual);
  }

  // One unreadable window fails the whole decision, even though an open allow stands before it and
  // the sync is manual. The error is passed on with a prefix instead of the window being skipped.
  auto bad = CanSyncAt({open("allow"), Window("deny", "bad", "1h")}, true, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid sync windows: cannot parse schedule 'bad': expected exactly 5 fields, "
            "found 1: bad");
}

TEST(SyncWindowTest, Matches) {
  // Replaces the builder's "*" application list too, so a row with empty lists really has no
  // application pattern that could match by accident.
  auto window = [](std::vector<std::string> apps, std::vector<std::string> namespaces,
                   std::vector<std::string> clusters, bool and_operator = false) {
    SyncWindow w = Window("allow", "* * * * *", "1h");
    w.applications = std::move(apps);
    w.namespaces = std::move(namespaces);
    w.clusters = std::move(clusters);
    w.use_and_operator = and_operator;
    return w;
  };
  struct Case {
    std::string name;
    SyncWindow window;
    std::string app, server, cluster, ns;
    bool applies;
  };
  // Without the and-operator, one matching list is enough, as in the namespace-only row. With it,
  // each list that has entries must match: ns2 against ns1 fails although the application fits,
  // while the empty cluster list does not stand in the way. A window with no lists at all applies
  // to nothing. Cluster patterns are tried against the server or the name, and a leading "!" is an
  // ordinary character, not a negation.
  const Case cases[] = {
      {"any application", window({"*"}, {}, {}), "guestbook", "", "in-cluster", "ns", true},
      {"namespace only", window({}, {"prod-*"}, {}), "a", "https://k", "", "prod-eu", true},
      {"and: namespace differs", window({"a"}, {"ns1"}, {}, true), "a", "https://k", "", "ns2",
       false},
      {"and: both match", window({"a"}, {"ns1"}, {}, true), "a", "https://k", "", "ns1", true},
      {"and: no lists", window({}, {}, {}, true), "a", "https://k", "", "ns1", false},
      {"cluster by server", window({}, {}, {"https://k*"}), "a", "https://kube", "", "", true},
      {"cluster by name", window({}, {}, {"prod"}), "a", "", "prod", "", true},
      {"server pattern on named cluster", window({}, {}, {"https://*"}), "a", "", "prod", "",
       false},
      {"bang is literal", window({"!a"}, {}, {}), "b", "", "c", "", false},
      {"bang is literal, exact", window({"!a"}, {}, {}), "!a", "", "c", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes a single window, so the size of the returned list is the yes or no answer.
    auto applying = MatchesDestination({c.window}, c.app, c.server, c.cluster, c.ns);
    EXPECT_EQ(applying.size(), c.applies ? 1u : 0u);
  }
  // The application form reads the name and the destination as written in the application spec.
  Application app;
  app.metadata.name = "a";
  app.spec.destination.name = "prod";
  EXPECT_EQ(Matches({window({}, {}, {"prod"})}, app).size(), 1u);
  EXPECT_EQ(Matches({window({}, {}, {"https://*"})}, app).size(), 0u);
}

TEST(SyncWindowTest, ValidateAndUpdate) {
  SyncWindow w = Window("allow", "0 * * * *", "1h");
  // Validate changes its argument: an empty zone comes back as "UTC".
  ASSERT_TRUE(Validate(w));
  EXPECT_EQ(w.time_zone, "UTC");

  // An unknown zone is no error either; it is silently replaced by "UTC", so a caller cannot
  // detect a misspelt zone from the result.
  w.time_zone = "Nowhere/City";
  ASSERT_TRUE(Validate(w));
  EXPECT_EQ(w.time_zone, "UTC");

  // The kind is case-sensitive, so "Allow" is refused.
  w.kind = "Allow";
  EXPECT_EQ(Validate(w).error().message(), "kind 'Allow' mismatch: can only be allow or deny");
  w.kind = "deny";
  // The limit is inclusive: 255 characters pass and the 256th makes it fail.
  w.description = std::string(255, 'x');
  EXPECT_TRUE(Validate(w));
  w.description.push_back('x');
  EXPECT_EQ(Validate(w).error().message(), "description must not exceed 255 characters");

  SyncWindow u = Window("allow", "0 * * * *", "1h", "Europe/Berlin");
  // A new zone alone does not count as an update, and the message leaves the zone out of the
  // fields it asks for.
  EXPECT_EQ(Update(u, "", "", {}, {}, {}, "Europe/Paris", "").error().message(),
            "cannot update: require one or more of schedule, duration, application, namespace, "
            "cluster or description");
  // Empty arguments keep the old values, as the untouched "*" list shows, but the zone is the
  // exception: passing none turns Europe/Berlin into UTC. A caller that wants to keep the zone
  // must pass it again.
  ASSERT_TRUE(Update(u, "0 1 * * *", "", {}, {}, {}, "", ""));
  EXPECT_EQ(u.schedule, "0 1 * * *");
  EXPECT_EQ(u.time_zone, "UTC");
  EXPECT_EQ(u.applications, std::vector<std::string>{"*"});
}

// The manual flag and the description are not part of the identity, so editing them leaves the
// hash alone. An empty zone and "UTC" hash differently, so a window with no zone has another hash
// once Validate has filled it in.
TEST(SyncWindowTest, HashIdentity) {
  SyncWindow a = Window("allow", "0 * * * *", "1h");
  SyncWindow b = a;
  b.manual_sync = true;
  b.description = "other";
  SyncWindow c = a;
  c.time_zone = "UTC";
  EXPECT_EQ(*HashIdentity(a), *HashIdentity(b));
  EXPECT_NE(*HashIdentity(a), *HashIdentity(c));
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
