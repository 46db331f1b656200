# The programs' version and the git revision they were built from. The version
# is set once, in project() at the top; C++ code reads both from the generated
# header "zelk/build_version.h" (target zelk_build_version).
#
# The revision is looked up at build time, not when CMake configures: a step
# that runs on every build rewrites build_revision.cc only when the revision
# changed, so a commit recompiles that one file and relinks the programs, and
# nothing is re-configured.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_version.h.in ${ZELK_GENERATED_INCLUDE_DIR}/zelk/build_version.h @ONLY)

set(ZELK_BUILD_REVISION_SOURCE ${CMAKE_BINARY_DIR}/generated-src/build_revision.cc)
add_custom_target(zelk_build_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/build_revision.cc.in
          -DOUTPUT=${ZELK_BUILD_REVISION_SOURCE} -P ${CMAKE_CURRENT_LIST_DIR}/ZelkRevision.cmake
  # A byproduct, so that Ninja rebuilds what compiles it only when its content
  # (and so its time) changed.
  BYPRODUCTS ${ZELK_BUILD_REVISION_SOURCE}
  COMMENT "Looking up the sources' git revision"
  VERBATIM)

add_library(zelk_build_version STATIC ${ZELK_BUILD_REVISION_SOURCE})
add_dependencies(zelk_build_version zelk_build_revision)
target_include_directories(zelk_build_version PUBLIC ${ZELK_GENERATED_INCLUDE_DIR})
zelk_apply_common(zelk_build_version)
