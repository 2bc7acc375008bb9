#include "cmd/plugin/vuvedu/entry.h"

#include <cstdio>

namespace vuvedu::plugin {

int Main(int argc, char** argv) {
  std::fputs("vuvedu: the command tree is being assembled\n", stderr);
  return 1;
}

}  // namespace vuvedu::plugin
