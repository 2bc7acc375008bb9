// What the benchmarks of the admin commands share: the built program run against a fake
// control plane.
//
//   e2e::Program& Vuvedu() {
//     static e2e::Program* program = admin::testing::NewBenchProgram(Cluster());
//     return *program;
//   }
#pragma once

#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"

namespace vuvedu::commands::admin::testing {

// The built program with KUBECONFIG naming `cp`; the caller keeps it for the process.
inline e2e::Program* NewBenchProgram(const testcp::ControlPlane& cp) {
  auto* made = new e2e::Program();
  made->Setenv("KUBECONFIG", cp.KubeconfigPath());
  return made;
}

}  // namespace vuvedu::commands::admin::testing
