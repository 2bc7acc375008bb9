// The compact OpenAPI document, included into the object file by the assembler (fast to build
// whatever its size). The stamp header names the file and carries its hash.
#include <string_view>

#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "openapi_stamp.h"

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global vuvedu_kube_openapi_begin\n"
    "vuvedu_kube_openapi_begin:\n"
    ".incbin \"" VUVEDU_OPENAPI_FILE
    "\"\n"
    ".global vuvedu_kube_openapi_end\n"
    "vuvedu_kube_openapi_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char vuvedu_kube_openapi_begin[];
extern "C" const char vuvedu_kube_openapi_end[];

namespace vuvedu::engine::scheme {

// Keeps the hash in the object so that new data is never served from a stale cache entry.
[[maybe_unused]] static const char kStamp[] = VUVEDU_OPENAPI_STAMP;

std::string_view OpenAPIDocument() {
  return {vuvedu_kube_openapi_begin,
          static_cast<size_t>(vuvedu_kube_openapi_end - vuvedu_kube_openapi_begin)};
}

}  // namespace vuvedu::engine::scheme
