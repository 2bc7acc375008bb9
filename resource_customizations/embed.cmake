# Writes OUT: a C++ table of every *.lua file below ROOT, sorted by path, each text as one
# string literal of hex escapes (cheap to compile, safe for any byte).
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.lua)
list(SORT files)
set(body "")
list(LENGTH files count)
foreach(f IN LISTS files)
  file(READ ${ROOT}/${f} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "    {\"${f}\", std::string_view(\"${escaped}\", ${length})},\n")
endforeach()
if(count EQUAL 0)
  set(body "    {\"\", std::string_view()},\n")
endif()
file(WRITE ${OUT}.tmp "// Generated from resource_customizations/*.lua at build time; do not edit.
#include \"resource_customizations/embedded.h\"

namespace vuvedu::resource_customizations::internal {

const File kFiles[] = {
${body}};
const size_t kFileCount = ${count};

}  // namespace vuvedu::resource_customizations::internal
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
