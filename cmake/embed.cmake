# Writes OUT: a C++ table of the files below ROOT that match PATTERN (a glob such as "*.lua"),
# sorted by path, each text as one string literal of hex escapes (cheap to compile, safe for
# any byte). The table is `const File kFiles[]` and `const size_t kFileCount` in the namespace
# NAMESPACE, after including HEADER, which declares them and the `File` type (util/embed's).
# vuvedu_embed (cmake/module.cmake) runs it at build time.
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${PATTERN})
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
file(WRITE ${OUT}.tmp "// Generated at build time from embedded files; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

const File kFiles[] = {
${body}};
const size_t kFileCount = ${count};

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
