# Writes OUTPUT from TEMPLATE with ZELK_REVISION set to the git revision of
# SOURCE_DIR ("5e4f057", "5e4f057-dirty"), or empty when SOURCE_DIR is not the
# top of a git checkout or git is missing. The file is written only when its
# text changes (configure_file compares), so an unchanged revision rebuilds
# nothing.
#
#   cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... -P ZelkRevision.cmake
set(ZELK_REVISION "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
    RESULT_VARIABLE failed
    OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only the sources' own checkout counts: a tarball unpacked inside another
  # repository is not that repository's revision.
  file(REAL_PATH "${SOURCE_DIR}" source_dir)
  if(NOT failed AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
  endif()
  if(NOT failed AND top STREQUAL source_dir)
    # No tag counts, so the name is always the abbreviated commit.
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --exclude=*
      RESULT_VARIABLE failed
      OUTPUT_VARIABLE revision
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
      set(ZELK_REVISION "${revision}")
    endif()
  endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
