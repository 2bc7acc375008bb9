#include "server/servicekit/sent_state.h"

#include <gtest/gtest.h>

namespace vuvedu::server::servicekit {
namespace {

// Each case: the events a watch finds queued after it sent "a" at version 10 and "b" at the
// version "x" (not a number), in order, and whether each is a repeat.
TEST(SentStateTest, DropsWhatWasSentUntilTheFirstNews) {
  struct Event {
    std::string type, key, version;
    bool repeats;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"the add the informer still owed, then a change",
       {{"ADDED", "a", "10", true},
        {"MODIFIED", "a", "11", false},
        {"MODIFIED", "a", "11", false}}},
      {"an older add and the change that was read",
       {{"ADDED", "a", "9", true}, {"MODIFIED", "a", "10", true}, {"MODIFIED", "a", "12", false}}},
      {"a deletion is always news", {{"DELETED", "a", "10", false}, {"ADDED", "a", "10", false}}},
      {"versions that are not numbers repeat only when equal",
       {{"ADDED", "b", "x", true}, {"MODIFIED", "b", "w", false}, {"MODIFIED", "b", "x", false}}},
      {"a number against text is news", {{"MODIFIED", "a", "soon", false}}},
      {"objects not sent", {{"ADDED", "c", "1", false}, {"MODIFIED", "c", "1", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentState sent;
    sent.Add("a", "10");
    sent.Add("b", "x");
    for (const Event& e : c.events) {
      EXPECT_EQ(sent.Repeats(e.type, e.key, e.version), e.repeats) << e.type << " " << e.key;
    }
  }
}

}  // namespace
}  // namespace vuvedu::server::servicekit
