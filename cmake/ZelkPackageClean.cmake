# Run by CPack before it writes the package: removes the packages that earlier
# runs left in the output folder, so that it holds the new one alone.
file(GLOB old_packages "${CPACK_PACKAGE_DIRECTORY}/*.deb")
if(old_packages)
  file(REMOVE ${old_packages})
endif()
