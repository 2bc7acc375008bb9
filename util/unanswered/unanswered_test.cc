#include "util/unanswered/unanswered.h"

#include <gtest/gtest.h>

namespace vuvedu::unanswered {
namespace {

using namespace std::chrono_literals;

TEST(UnansweredTest, SaysWhatIsWaitedForWhereAndHowLong) {
  const Wait wait{.what = "the list of projects in namespace \"vorncd\"",
                  .where = "the cluster at http://127.0.0.1:6443"};
  const errors::Error cause(errors::Code::kUnavailable,
                            "Get \"http://127.0.0.1:6443/x\": Couldn't connect to server");
  EXPECT_EQ(WaitingLine(wait, &cause, GivingUpAfter(3s)),
            "Waiting for the list of projects in namespace \"vorncd\": the cluster at "
            "http://127.0.0.1:6443 does not answer (Get \"http://127.0.0.1:6443/x\": Couldn't "
            "connect to server); giving up after 3s without an answer");
  EXPECT_EQ(WaitingLine(wait, nullptr, "the wait ends at its time-out of 8s"),
            "Waiting for the list of projects in namespace \"vorncd\": the cluster at "
            "http://127.0.0.1:6443 does not answer; the wait ends at its time-out of 8s");

  struct Case {
    std::chrono::nanoseconds waited;
    std::string shown;
  };
  for (const Case& c : {Case{3001ms, "3s"}, Case{150s, "2m30s"}, Case{250400us, "250ms"}}) {
    SCOPED_TRACE(c.shown);
    const errors::Error gave_up = GaveUp(wait, c.waited, &cause);
    EXPECT_EQ(gave_up.message(),
              "gave up waiting for the list of projects in namespace \"vorncd\": the cluster at "
              "http://127.0.0.1:6443 has not answered for " +
                  c.shown + ": " + cause.message());
    EXPECT_EQ(errors::CodeOf(gave_up), errors::Code::kUnknown);
  }
  EXPECT_EQ(GaveUp(wait, 2s, nullptr).message(),
            "gave up waiting for the list of projects in namespace \"vorncd\": the cluster at "
            "http://127.0.0.1:6443 has not answered for 2s");
}

}  // namespace
}  // namespace vuvedu::unanswered
