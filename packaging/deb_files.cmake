# Runs in cpack on the staging folder, after the install and before the
# package is made: what Debian's policy asks of a binary package beyond the
# installed files. Manual pages are compressed, and the package (a native
# one: its version has no Debian revision) carries a changelog with one
# entry, for this release. gzip -n keeps names and times out of the
# archives, so the same tree gives the same package.
#
# Set by packaging/CMakeLists.txt: CPACK_QZ_BUILD_DATE (YYYY-MM-DD) and
# CPACK_PACKAGE_CONTACT (the maintainer).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
execute_process(COMMAND date -u -R -d "${CPACK_QZ_BUILD_DATE}" OUTPUT_VARIABLE when
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(changelog "${root}/share/doc/${CPACK_PACKAGE_NAME}/changelog")
file(WRITE "${changelog}"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${when}\n")
execute_process(COMMAND gzip -9nf "${changelog}" COMMAND_ERROR_IS_FATAL ANY)
