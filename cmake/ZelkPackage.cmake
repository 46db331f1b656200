# The Debian package: what is installed besides the programs and the emulated
# runners (whose directories install them), the man pages, and CPack's DEB
# generator. `cmake --workflow --preset package` leaves the package in the
# build folder: build/package/hardware-e2e_<version>_<arch>.deb.

# Debian package names allow no underscore.
set(ZELK_PACKAGE_NAME hardware-e2e)
set(ZELK_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELK_PACKAGE_NAME})
set(ZELK_PACKAGE_MAINTAINER "zelk-stack maintainers <maintainers@zelk-stack.example>" CACHE STRING
    "The Maintainer field of the Debian package")

# The READMEs and the guides in docs/ keep their relative places, so that the
# links between them and to the picture still work where they are installed.
install(FILES README.md DESTINATION ${ZELK_PACKAGE_DOC_DIR})
install(FILES emulator/README.md DESTINATION ${ZELK_PACKAGE_DOC_DIR}/emulator)
install(DIRECTORY docs/ DESTINATION ${ZELK_PACKAGE_DOC_DIR}/docs FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
# Debian's policy wants the copyright file beside them, in the machine-readable
# format: who holds the sources, and the two colour scales taken from others.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${ZELK_PACKAGE_DOC_DIR})

# ---- Man pages ---------------------------------------------------------------
# Generated from each program's own --help and --version after it is linked,
# and installed gzip-compressed.
if(ZELK_BUILD_MAN_PAGES)
  find_program(ZELK_HELP2MAN help2man REQUIRED)
  find_program(ZELK_GZIP gzip REQUIRED)
  set(ZELK_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  function(zelk_man_page program name_line)
    set(page ${ZELK_MAN_DIR}/${program}.1.gz)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ZELK_HELP2MAN} -DGZIP=${ZELK_GZIP} -DPROGRAM=$<TARGET_FILE:${program}>
              -DNAME_LINE=${name_line} -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/ZelkManPage.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ZelkManPage.cmake
      COMMENT "Generating the man page ${program}(1)"
      VERBATIM)
    add_custom_target(${program}_man_page ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endfunction()
  zelk_man_page(hardware_e2e "hardware end-to-end suite of the zelk accelerator stack")
  zelk_man_page(zelk-profile "look into a cycle profile written by the blocked GEMM runner")
endif()

# ---- The card lock's directory -----------------------------------------------
# Debian creates /run/lock at every boot (systemd or initscripts), world-writable
# with the sticky bit. A system that lacks the lock file's directory, such as a
# container started without an init, gets it from the package's postinst, made
# the same way, since every user of the host may lock the card.
get_filename_component(ZELK_CARD_LOCK_DIR "${ZELK_CARD_LOCK_FILE}" DIRECTORY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in ${CMAKE_BINARY_DIR}/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                WORLD_EXECUTE)

# ---- CPack -------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZELK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hardware end-to-end suite of the zelk accelerator stack")
set(ZELK_EMULATED_RUNNER_INSTALLED_DIR "${CMAKE_INSTALL_PREFIX}/${ZELK_EMULATED_RUNNER_INSTALL_DIR}")
if(ZELK_RUNNER_DIR STREQUAL ZELK_EMULATED_RUNNER_INSTALLED_DIR)
  set(zelk_runners_text "The suite launches the emulated T880 card's runners, installed in\n${ZELK_RUNNER_DIR}.")
else()
  set(zelk_runners_text "The suite launches the runners in ${ZELK_RUNNER_DIR}.\nThe emulated T880 \
card's runners are installed in ${ZELK_EMULATED_RUNNER_INSTALLED_DIR}.")
endif()
# Lines of the control file's long description, each under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "hardware_e2e runs twenty end-to-end scenarios of the zelk stack on a T880
accelerator card: each launches one of the stack's five runner programs and
judges it by its exit status; the blocked GEMM scenario also checks the cycle
profile its runner writes, which zelk-profile looks into.
${zelk_runners_text}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries' packages (libc6, libstdc++6, libcapnp, libfmt...) as
# dpkg-shlibdeps finds them in the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package lands in the build folder, alone: a package of an older version
# left there is removed first.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ZelkPackageClean.cmake)
include(CPack)
