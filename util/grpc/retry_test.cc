/*
 * Checks the retry layers from both ends: through a real server with handlers that fail on
 * purpose, and with the interceptor called directly on a fake invoker where only timing matters.
 * Counters shared with the handlers show how many attempts were made, which the result alone would
 * not reveal. Waits are shortened to 10 ms except where the wait itself is under test.
 */
#include "util/grpc/retry.h"

#include <atomic>

#include <gtest/gtest.h>

#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/server.h"

namespace vuvedu::grpc {
namespace {

using grpcharness::Echo;

const RetryOptions kRetry{.max_attempts = 3,
                          .wait = std::chrono::milliseconds(10),
                          .codes = {errors::Code::kUnavailable}};

// Returns the messages read up to the end or the first error. `err` is written only on an error,
// so a caller that uses it again has to reset it first.
std::vector<std::int64_t> Drain(StreamReader<Echo>& stream, std::optional<errors::Error>* err) {
  std::vector<std::int64_t> got;
  while (true) {
    auto m = stream.Recv();
    if (!m) {
      *err = m.error();
      return got;
    }
    if (!*m) return got;
    got.push_back((*m)->count);
  }
}

// The first stream sends two messages and breaks with Unavailable; later ones send three.
TEST(RetryOnlyForServerStream, ReopensAStreamBrokenMidway) {
  grpcharness::Harness h;
  std::atomic<int> opens{0};
  h.registry().ServerStream(grpcharness::kEchoServerStream,
                            [&](ServerCall&, const Echo& req, ServerWriter<Echo>& out) -> errors::Status {
                              int n = ++opens;
                              // `i` becomes the `count` of the message, so a drained list shows
                              // where each stream began: 0, 1 from the first and 0, 1, 2 from a
                              // later one.
                              for (int i = 0; i < (n == 1 ? 2 : 3); ++i) (void)out.Send(Echo{req.text, i});
                              if (n == 1) return errors::Fail(errors::Error(errors::Code::kUnavailable, "going away"));
                              return {};
                            });
  ASSERT_TRUE(h.Start());

  // The control run without interceptors: it shows that the break does reach a plain reader, after
  // the two messages already sent.
  Connection plain = h.Connect();
  auto s1 = OpenServerStream(plain, grpcharness::kEchoServerStream, {}, Echo{"r", 0});
  ASSERT_TRUE(s1);
  std::optional<errors::Error> err;
  EXPECT_EQ(Drain(*s1, &err), (std::vector<std::int64_t>{0, 1}));
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::CodeOf(*err), errors::Code::kUnavailable);

  // Back to zero so that the handler treats the next stream as the first again and breaks it.
  opens = 0;
  Connection retrying = h.Connect({.stream_interceptors = {RetryOnlyForServerStreamInterceptor(kRetry)}});
  auto s2 = OpenServerStream(retrying, grpcharness::kEchoServerStream, {}, Echo{"r", 0});
  ASSERT_TRUE(s2);
  err.reset();
  // The 0, 1 of the broken stream were already delivered when the new one starts over, so they
  // appear twice, followed by 2. The two opens counted below are the broken stream and its one
  // replacement.
  EXPECT_EQ(Drain(*s2, &err), (std::vector<std::int64_t>{0, 1, 0, 1, 2}));
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(opens, 2);
}

// The service policy through a real server: a handler that fails with `code` for its first
// `failures` calls, then answers.
TEST(RetryUnary, ServicePolicyRetriesUnavailableAndResourceExhaustedOnly) {
  struct Case {
    errors::Code code;
    int failures;
    bool want_ok;
    int want_calls;
  };
  grpcharness::Harness h;
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<errors::Code> code{errors::Code::kUnknown};
  h.registry().Unary(grpcharness::kEchoUnary,
                     [&](ServerCall&, const Echo& e) -> errors::Result<Echo> {
                       // Calls 1 to `failures` fail: with 2 the third call answers, just within
                       // the policy's three attempts; with 3 no attempt is left for the answer.
                       if (++calls <= failures) {
                         return errors::Fail(errors::Error(code, "try later"));
                       }
                       return e;
                     });
  ASSERT_TRUE(h.Start());
  RetryOptions policy = ServiceRetryPolicy();
  // Only the wait is changed; the number of attempts and the codes under test remain those of
  // `ServiceRetryPolicy`.
  policy.wait = std::chrono::milliseconds(10);
  Connection conn = h.Connect({.unary_interceptors = {RetryUnaryInterceptor(policy)}});
  for (const Case& c : std::vector<Case>{
           {errors::Code::kUnavailable, 2, true, 3},
           {errors::Code::kResourceExhausted, 2, true, 3},
           {errors::Code::kUnavailable, 3, false, 3},
           {errors::Code::kResourceExhausted, 5, false, 3},
           {errors::Code::kNotFound, 1, false, 1},
           {errors::Code::kInternal, 1, false, 1},
           {errors::Code::kUnknown, 1, false, 1},
           {errors::Code::kCanceled, 1, false, 1},
           {errors::Code::kDeadlineExceeded, 1, false, 1},
           {errors::Code::kAborted, 1, false, 1},
       }) {
    SCOPED_TRACE(testing::Message() << errors::CodeName(c.code) << " x" << c.failures);
    // The connection and handler serve all cases, so the counter must start from zero in each.
    calls = 0;
    failures = c.failures;
    code = c.code;
    auto got = Invoke(conn, grpcharness::kEchoUnary, {}, Echo{"r", 1});
    EXPECT_EQ(got.has_value(), c.want_ok);
    if (!got) {
      // Once the attempts are used up, or for a code that is not retried, the handler's own code
      // has to arrive unchanged.
      EXPECT_EQ(errors::CodeOf(got.error()), c.code);
    }
    // For the codes outside the policy a single call is the proof that no retry took place; the
    // failed result would look the same after three.
    EXPECT_EQ(calls, c.want_calls);
  }
}

// The service policy waits a second before a further attempt.
TEST(RetryUnary, ServicePolicyWaitsASecond) {
  int calls = 0;
  // Fails once and then echoes the request, so exactly one wait occurs, and the returned "req"
  // shows that the second attempt got the same request.
  UnaryInvoker flaky = [&](const CallInfo&, const CallOptions&,
                           const std::string& r) -> errors::Result<std::string> {
    if (++calls == 1) return std::unexpected(StatusError(errors::Code::kUnavailable, "down"));
    return r;
  };
  auto start = std::chrono::steady_clock::now();
  auto got = RetryUnaryInterceptor(ServiceRetryPolicy())(CallInfo{"/x/Y"}, {}, "req", flaky);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "req");
  EXPECT_EQ(calls, 2);
  EXPECT_GE(took, std::chrono::seconds(1));
  // The upper bound lies below two seconds, so a second wait would fail the test.
  EXPECT_LT(took, std::chrono::milliseconds(1900));
}

TEST(RetryUnary, ContextEndingDuringTheWaitStops) {
  // The context ends after 50 ms, far inside the 5 s wait set below, so the first `Backoff` is cut
  // off and no second attempt is made.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(50));
  RetryOptions slow = kRetry;
  slow.wait = std::chrono::seconds(5);
  UnaryInvoker failing = [](const CallInfo&, const CallOptions&, const std::string&)
      -> errors::Result<std::string> {
    return std::unexpected(StatusError(errors::Code::kUnavailable, "down"));
  };
  auto start = std::chrono::steady_clock::now();
  auto got = RetryUnaryInterceptor(slow)(CallInfo{"/x/Y"}, {.ctx = ctx}, "", failing);
  cancel();
  ASSERT_FALSE(got);
  // The invoker fails only with Unavailable, so this code can come from nowhere but the context.
  // The time limit below shows that the 5 s were not waited out.
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vuvedu::grpc
