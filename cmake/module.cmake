# vuvedu_module([DEPS lib...] [TEST_DEPS lib...] [NO_PCH])
#
# Declares the component of the current folder: a static library from its *.cc files (tests,
# benchmarks and main.cc excluded), a test binary from its *_test.cc files and a benchmark
# binary from its *_bench.cc files. The library's target name is the folder path with "/"
# replaced by "_" (util/errors -> util_errors).
function(vuvedu_component_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# With VUVEDU_PCH (see CMakeLists.txt) the heaviest headers nearly every unit includes, and the
# declarations that send nlohmann::json's templates to their one compiled copy (cmake/json.h),
# are compiled once per build into a shared precompiled header (one for the libraries, one with
# GoogleTest added for the tests, each also without JSON for the units that include none, and in
# the sanitizer build one for the benchmarks, which are compiled with other options) and pulled
# in with -include, which ccache can cache (see
# CMakeLists.txt). A folder whose code must see those headers differently (a macro defined before
# them) opts out with NO_PCH. The standard headers after <functional> are the ones that many
# units parsed beside it (<chrono> 268 of 345 units, <mutex> 146, <thread> 126, ...): with them
# the library units compiled 4 % faster and the rest as before (an empty unit pays 0.13 s more).
set(VUVEDU_PCH_HEADERS <cmake/json.h> <fmt/format.h> <string> <vector> <map> <memory>
    <optional> <expected> <functional> <chrono> <mutex> <thread> <deque> <atomic> <set>
    <fstream> <condition_variable> <shared_mutex>)
set(VUVEDU_TEST_PCH_HEADERS ${VUVEDU_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
    <cmake/test_paths.h>)
# The same headers without JSON, for the units that include no JSON (a third of them): the JSON
# header leaves about a second of template instantiation in every unit that sees it, used or not
# (measured 0.2 to 1.2 s on such units).
set(VUVEDU_PLAIN_PCH_HEADERS ${VUVEDU_PCH_HEADERS})
list(REMOVE_ITEM VUVEDU_PLAIN_PCH_HEADERS <cmake/json.h>)
set(VUVEDU_PLAIN_TEST_PCH_HEADERS ${VUVEDU_TEST_PCH_HEADERS})
list(REMOVE_ITEM VUVEDU_PLAIN_TEST_PCH_HEADERS <cmake/json.h>)

# vuvedu_find_json_users(): sets vuvedu_json_<path> for every source and header of the tree
# (<path> relative to the top folder) that includes nlohmann/json.hpp, itself or through the
# tree's own headers, so that vuvedu_module can give the other units the precompiled headers
# without JSON. Read once per configure: a file that starts or stops using JSON afterwards still
# builds (it includes what it uses), only with the other header set until the next configure.
macro(vuvedu_find_json_users)
  file(GLOB_RECURSE vuvedu_scan_files RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/*.h ${CMAKE_SOURCE_DIR}/*.cc)
  list(FILTER vuvedu_scan_files EXCLUDE REGEX "^(build|node_modules|\\.)|/node_modules/")
  set(vuvedu_scan_queue "")
  foreach(vuvedu_scan_file IN LISTS vuvedu_scan_files)
    file(STRINGS ${CMAKE_SOURCE_DIR}/${vuvedu_scan_file} vuvedu_scan_lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(vuvedu_scan_line IN LISTS vuvedu_scan_lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1"
             vuvedu_scan_include "${vuvedu_scan_line}")
      if(vuvedu_scan_include MATCHES "^(nlohmann/json\\.hpp|cmake/json\\.h)$")
        if(NOT vuvedu_json_${vuvedu_scan_file})
          set(vuvedu_json_${vuvedu_scan_file} TRUE)
          list(APPEND vuvedu_scan_queue ${vuvedu_scan_file})
        endif()
      else()
        # Who includes each file: the search below walks these edges back from JSON's users.
        list(APPEND vuvedu_scan_includers_${vuvedu_scan_include} ${vuvedu_scan_file})
      endif()
    endforeach()
  endforeach()
  while(vuvedu_scan_queue)
    list(POP_FRONT vuvedu_scan_queue vuvedu_scan_file)
    foreach(vuvedu_scan_includer IN LISTS vuvedu_scan_includers_${vuvedu_scan_file})
      if(NOT vuvedu_json_${vuvedu_scan_includer})
        set(vuvedu_json_${vuvedu_scan_includer} TRUE)
        list(APPEND vuvedu_scan_queue ${vuvedu_scan_includer})
      endif()
    endforeach()
  endwhile()
endmacro()

# vuvedu_reuse_pch(target json_pch plain_pch sources...): the target takes the precompiled
# headers with JSON if any of its sources includes JSON, the ones without it otherwise.
function(vuvedu_reuse_pch target json_pch plain_pch)
  set(pch ${plain_pch})
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(vuvedu_json_${rel})
      set(pch ${json_pch})
      break()
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# vuvedu_test_code(target): compile options of test code (VUVEDU_TEST_COMPILE_OPTIONS).
function(vuvedu_test_code target)
  target_compile_options(${target} PRIVATE ${VUVEDU_TEST_COMPILE_OPTIONS})
endfunction()

# vuvedu_bench_code(target): a benchmark of the sanitizer build is compiled without the
# sanitizers' options and with VUVEDU_BENCH_COMPILE_OPTIONS (CMakeLists.txt says why).
function(vuvedu_bench_code target)
  if(VUVEDU_SANITIZE)
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${VUVEDU_SANITIZE_COMPILE_OPTIONS})
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options} ${VUVEDU_BENCH_COMPILE_OPTIONS})
  endif()
endfunction()

function(vuvedu_module)
  cmake_parse_arguments(M "NO_PCH" "" "DEPS;TEST_DEPS" ${ARGN})
  vuvedu_component_name(name)
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "_bench\\.cc$")
      list(APPEND bench_sources ${src})
    elseif(NOT base STREQUAL "main.cc")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} vuvedu_json ${VUVEDU_FMT} Threads::Threads)
    if(VUVEDU_PCH AND NOT M_NO_PCH)
      vuvedu_reuse_pch(${name} vuvedu_pch vuvedu_plain_pch ${lib_sources})
    endif()
    # The helpers under test/ are test code.
    if(name MATCHES "^test_")
      vuvedu_test_code(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS} vuvedu_json ${VUVEDU_FMT} Threads::Threads)
  endif()

  if(VUVEDU_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main vuvedu_test_paths)
    # VUVEDU_SOURCE_DIR and VUVEDU_BINARY_DIR come from cmake/test_paths.h.
    if(VUVEDU_PCH AND NOT M_NO_PCH)
      vuvedu_reuse_pch(${name}_test vuvedu_test_pch vuvedu_plain_test_pch ${test_sources})
    else()
      target_compile_options(${name}_test PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/test_paths.h)
    endif()
    vuvedu_test_code(${name}_test)
    # Labelled with the component, so that a run can pick components (scripts/test-tsan).
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "VUVEDU_BINARY_DIR=${CMAKE_BINARY_DIR}" LABELS ${name})
  endif()
  if(VUVEDU_TESTS AND VUVEDU_BENCHMARKS AND bench_sources)
    add_executable(${name}_bench ${bench_sources})
    target_link_libraries(${name}_bench PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
    if(VUVEDU_PCH AND NOT M_NO_PCH)
      target_precompile_headers(${name}_bench REUSE_FROM ${VUVEDU_BENCH_PCH})
    endif()
    vuvedu_bench_code(${name}_bench)
  endif()
endfunction()

# vuvedu_tests_in_process()
#
# Registers the tests of the current component once more, named "in_process.<test>", with
# VUVEDU_FAKEKUBE_IN_PROCESS=1 in their environment: the fixtures that pass
# fakekube::InProcessRequested() on to the fake server then reach it through the in-process
# transport, so that the in-memory API is checked by the component's own tests as well.
function(vuvedu_tests_in_process)
  vuvedu_component_name(name)
  if(VUVEDU_TESTS AND TARGET ${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "in_process."
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT VUVEDU_FAKEKUBE_IN_PROCESS=1 LABELS ${name})
  endif()
endfunction()

# vuvedu_embed(ROOT dir PATTERN glob HEADER header NAMESPACE ns COMMENT text)
#
# Compiles the files below ROOT that match PATTERN (a glob such as "*.lua") into the current
# component as a table of util/embed's files, addressed by their paths relative to ROOT: the
# build writes it (cmake/embed.cmake) as `kFiles` and `kFileCount` in NAMESPACE, which HEADER
# declares. The component looks the table up through util/embed (a DEPS of it).
function(vuvedu_embed)
  cmake_parse_arguments(E "" "ROOT;PATTERN;HEADER;NAMESPACE;COMMENT" "" ${ARGN})
  vuvedu_component_name(name)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_ROOT}/${E_PATTERN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_data.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${E_ROOT} -DPATTERN=${E_PATTERN} -DOUT=${out}
            -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "${E_COMMENT}" VERBATIM)
  target_sources(${name} PRIVATE ${out})
endfunction()
