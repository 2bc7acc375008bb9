# Third-party libraries, all from Debian packages (scripts/setup installs them).
#
# VUVEDU_STATIC (on by default for release builds without sanitizers) links the libraries that
# Debian also ships as static archives (gRPC, Abseil, protobuf, RE2, yaml-cpp, PCRE2, c-ares, upb,
# OpenSSL, zlib, xxHash) into the program, and with them libstdc++ and libgcc, so that starting
# it loads only the C library, libjq and a few others, and resolves no C++ symbols at start-up.
# libcurl is never linked: platform/curl loads it when a command first calls it (CURL::libcurl
# names that loader).
if(NOT DEFINED VUVEDU_STATIC AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT VUVEDU_SANITIZE)
  set(vuvedu_static_default ON)
else()
  set(vuvedu_static_default OFF)
endif()
option(VUVEDU_STATIC "Link third-party libraries statically where Debian ships archives"
       ${vuvedu_static_default})

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# vuvedu_pkg_module(PREFIX module): what pkg_check_modules(PREFIX REQUIRED IMPORTED_TARGET
# module) gives the build (the target PkgConfig::PREFIX, and PREFIX_STATIC_LIBRARIES,
# PREFIX_STATIC_LIBRARY_DIRS and PREFIX_STATIC_LDFLAGS_OTHER for vuvedu_static_pkg), from two
# pkg-config runs, three with VUVEDU_STATIC. gRPC's file pulls in about a hundred of Abseil's, and
# pkg-config takes over a second to resolve them on every run: pkg_check_modules runs it sixteen
# times, which made 26 of the 29 seconds of every configure.
function(vuvedu_pkg_module prefix module)
  foreach(kind cflags libs static)
    if(kind STREQUAL "static")
      if(NOT VUVEDU_STATIC)
        continue()
      endif()
      set(args --static --libs)
    else()
      set(args --${kind})
    endif()
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${args} ${module} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config found no usable ${module}: ${err}")
    endif()
    separate_arguments(${kind} UNIX_COMMAND "${out}")
  endforeach()
  set(includes "")
  set(compile_options "")
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND compile_options "${flag}")
    endif()
  endforeach()
  # Split as pkg_check_modules splits: -L folders, -l names, the rest passed on as they are.
  foreach(set plain static)
    set(source libs)
    if(set STREQUAL "static")
      set(source static)
    endif()
    set(${set}_dirs "")
    set(${set}_names "")
    set(${set}_other "")
    foreach(flag IN LISTS ${source})
      if(flag MATCHES "^-L(.+)$")
        list(APPEND ${set}_dirs "${CMAKE_MATCH_1}")
      elseif(flag MATCHES "^-l(.+)$")
        list(APPEND ${set}_names "${CMAKE_MATCH_1}")
      else()
        list(APPEND ${set}_other "${flag}")
      endif()
    endforeach()
  endforeach()
  # Each library by its full path, found where pkg-config points first, as the imported target
  # of pkg_check_modules names them.
  set(link_libraries "")
  foreach(name IN LISTS plain_names)
    if(NOT DEFINED vuvedu_pkg_lib_${name})
      find_library(vuvedu_pkg_lib_${name} NAMES ${name} HINTS ${plain_dirs} NO_CACHE)
      if(NOT vuvedu_pkg_lib_${name})
        set(vuvedu_pkg_lib_${name} ${name})
      endif()
    endif()
    list(APPEND link_libraries "${vuvedu_pkg_lib_${name}}")
  endforeach()
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}" INTERFACE_COMPILE_OPTIONS "${compile_options}"
    INTERFACE_LINK_LIBRARIES "${link_libraries}" INTERFACE_LINK_OPTIONS "${plain_other}")
  set(${prefix}_FOUND TRUE PARENT_SCOPE)
  set(${prefix}_STATIC_LIBRARIES "${static_names}" PARENT_SCOPE)
  set(${prefix}_STATIC_LIBRARY_DIRS "${static_dirs}" PARENT_SCOPE)
  set(${prefix}_STATIC_LDFLAGS_OTHER "${static_other}" PARENT_SCOPE)
endfunction()
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
# The release program compiles fmt's few non-template parts in (cmake/fmt.cc): Debian ships fmt
# only as a shared library, and that would tie the program to the shared libstdc++.
if(VUVEDU_STATIC)
  add_library(vuvedu_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cc)
  target_include_directories(vuvedu_fmt SYSTEM
                             PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(vuvedu_fmt PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  set(VUVEDU_FMT vuvedu_fmt)
else()
  set(VUVEDU_FMT fmt::fmt)
endif()
find_package(yaml-cpp REQUIRED)
if(VUVEDU_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_path(VUVEDU_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
vuvedu_pkg_module(GRPCPP grpc++)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
# Only its HPACK decoder: the API server reads the headers of a connection's first HTTP/2
# request to tell gRPC from other HTTP/2.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# libjq has no pkg-config file on Debian, and only a shared library, which platform/jq opens
# when it is first used: only its headers are needed to build.
find_path(VUVEDU_JQ_INCLUDE_DIR jq.h REQUIRED)
# libjsonnet has no pkg-config file on Debian, and its archive lacks parts it needs:
# reposerver/repository opens the shared library when it first evaluates Jsonnet, so only its
# header is needed to build.
find_path(VUVEDU_JSONNET_INCLUDE_DIR libjsonnet.h REQUIRED)
find_package(date CONFIG QUIET)
if(VUVEDU_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

# vuvedu_static_pkg(PREFIX...): points PkgConfig::PREFIX at the static archives of everything
# `pkg-config --static` lists for it, keeping the C library's own parts (and any library without
# an archive) shared.
set(VUVEDU_ALWAYS_SHARED c m dl rt pthread atomic resolv util)
function(vuvedu_static_pkg)
  foreach(prefix IN LISTS ARGN)
    set(libs "")
    foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
      if(name IN_LIST VUVEDU_ALWAYS_SHARED)
        list(APPEND libs ${name})
        continue()
      endif()
      find_library(VUVEDU_STATIC_LIB_${name} NAMES lib${name}.a
                   HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
      if(VUVEDU_STATIC_LIB_${name})
        list(APPEND libs ${VUVEDU_STATIC_LIB_${name}})
      else()
        list(APPEND libs ${name})
      endif()
    endforeach()
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES
                 ${libs} ${${prefix}_STATIC_LDFLAGS_OTHER})
  endforeach()
endfunction()

if(VUVEDU_STATIC)
  vuvedu_static_pkg(RE2 PCRE2 XXHASH GRPCPP HIREDIS LUA51 NGHTTP2)
  find_library(VUVEDU_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
  add_library(yaml-cpp::yaml-cpp INTERFACE IMPORTED)
  get_target_property(yaml_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
  if(yaml_includes)
    set_property(TARGET yaml-cpp::yaml-cpp PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${yaml_includes})
  endif()
  set_property(TARGET yaml-cpp::yaml-cpp PROPERTY INTERFACE_LINK_LIBRARIES ${VUVEDU_YAML_CPP_ARCHIVE})
elseif(TARGET yaml-cpp AND NOT TARGET yaml-cpp::yaml-cpp)
  # yaml-cpp 0.7 on Debian exports a plain target name.
  add_library(yaml-cpp::yaml-cpp ALIAS yaml-cpp)
endif()
