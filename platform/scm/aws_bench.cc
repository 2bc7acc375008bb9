// Signature Version 4 signing of one CodeCommit request (target: at most 20 µs).
#include <benchmark/benchmark.h>

#include "platform/scm/aws.h"

namespace vuvedu::platform::scm {
namespace {

// state.range(0) picks the case: 0 leaves session_token empty, as with long-term keys, and 1 sets
// it, so that SignV4 has the security token header to add and sign as well.
void BM_SignV4(benchmark::State& state) {
  const AWSCredentials credentials{.access_key_id = "AKIDEXAMPLE",
                                   .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                   .session_token = state.range(0) ? "session-token" : ""};
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    // SignV4 changes the request in place and signs every header it holds, so each pass needs a
    // new one. The measured time therefore includes building the request.
    http::Request request{.method = "POST",
                          .url = "https://codecommit.eu-west-1.amazonaws.com/",
                          .body = R"({"repositoryName":"api","nextToken":"t100"})"};
    request.header["Content-Type"] = {"application/x-amz-json-1.1"};
    request.header["X-Amz-Target"] = {"CodeCommit_20150413.ListBranches"};
    SignV4(request, credentials, "eu-west-1", "codecommit", now);
    benchmark::DoNotOptimize(request.header);
  }
}
BENCHMARK(BM_SignV4)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vuvedu::platform::scm
