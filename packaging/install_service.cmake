# Runs at install time (cmake --install, cpack), when the prefix is final:
# the unit file names the qzsd and the settings file of this install, so a
# package (prefix /usr) and `cmake --install --prefix DIR` both get a unit
# that starts their own qzsd. Settings go to /etc for the prefix /usr, else
# to PREFIX/etc, as GNUInstallDirs places them.
#
# Set by the install code before this script: QZ_PACKAGING_DIR (this
# folder), QZ_PACKAGING_BINARY_DIR (where the unit is written), QZ_SBINDIR
# (relative to the prefix).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qz_etc /etc)
else()
  set(qz_etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(QZ_SBIN_DIR "${CMAKE_INSTALL_PREFIX}/${QZ_SBINDIR}")
set(QZ_DEFAULTS_FILE "${qz_etc}/default/qzsd")
# One unit per destination: installs into different places may run at once.
string(MD5 qz_where "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(qz_unit "${QZ_PACKAGING_BINARY_DIR}/unit-${qz_where}/qzsd.service")
configure_file("${QZ_PACKAGING_DIR}/qzsd.service.in" "${qz_unit}" @ONLY)
# file(INSTALL) adds DESTDIR and records the files in the install manifest.
file(INSTALL "${qz_unit}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${QZ_PACKAGING_DIR}/qzsd.default" DESTINATION "${qz_etc}/default" RENAME qzsd)
