# How the programs link the C++ libraries they use.
#
# A suite process starts once per CI shard, per sweep step and per scripted
# run, and every shared C++ library costs it at each start: mapping libstdc++,
# capnp, kj and fmt and binding their symbols was about 2 of the 6 ms a suite
# took to start and end on a 2-core machine. With ZELK_STATIC_LIBS (the
# default, but for sanitizer and clang builds) capnp, kj and fmt are linked in
# from their Debian archives, fmt's compiled part built here since Debian
# ships no libfmt.a, and the programs a user runs take in libstdc++ and
# libgcc too: they load libc alone.
#
#   zelk::fmt, zelk::capnp
#     What every target links, for fmt and for capnp with kj.
#   zelk_link_cxx_runtime_statically(TARGET)
#     libstdc++ and libgcc built into a program users run. Not for the tests:
#     GoogleTest's shared library brings libstdc++.so, and one process must
#     not hold two.

set(zelk_static_libs_default ON)
if(ZELK_SANITIZERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(zelk_static_libs_default OFF)
endif()
option(ZELK_STATIC_LIBS "Link capnp, kj, fmt, and in the programs libstdc++, statically" ${zelk_static_libs_default})

add_library(zelk_capnp INTERFACE)
add_library(zelk::capnp ALIAS zelk_capnp)
if(ZELK_STATIC_LIBS)
  find_library(ZELK_CAPNP_ARCHIVE NAMES libcapnp.a REQUIRED)
  find_library(ZELK_KJ_ARCHIVE NAMES libkj.a REQUIRED)
  target_link_libraries(zelk_capnp INTERFACE ${ZELK_CAPNP_ARCHIVE} ${ZELK_KJ_ARCHIVE} Threads::Threads)
  target_include_directories(zelk_capnp INTERFACE $<TARGET_PROPERTY:CapnProto::capnp,INTERFACE_INCLUDE_DIRECTORIES>)
  add_library(zelk_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/static/fmt_library.cc)
  target_include_directories(zelk_fmt PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_features(zelk_fmt PUBLIC cxx_std_23)
else()
  target_link_libraries(zelk_capnp INTERFACE CapnProto::capnp CapnProto::kj)
  add_library(zelk_fmt INTERFACE)
  target_link_libraries(zelk_fmt INTERFACE fmt::fmt)
endif()
add_library(zelk::fmt ALIAS zelk_fmt)

function(zelk_link_cxx_runtime_statically target)
  if(ZELK_STATIC_LIBS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
