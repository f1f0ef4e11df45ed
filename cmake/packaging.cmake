# Installs the systemd unit and the README beside the binary, and describes the
# Debian package that `cpack` builds from that installation.

# The unit names the binary by its installed path, so the path in it is set
# when installing, from the prefix then in force (cpack installs under /usr).
install(CODE "set(calc_unit_source \"${PROJECT_SOURCE_DIR}/deploy/calc.service\")")
install(CODE [[
  file(READ "${calc_unit_source}" calc_unit)
  string(REPLACE "ExecStart=/usr/bin/calc" "ExecStart=${CMAKE_INSTALL_PREFIX}/bin/calc"
         calc_unit "${calc_unit}")
  set(calc_unit_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/calc.service")
  message(STATUS "Installing: ${calc_unit_file}")
  file(WRITE "${calc_unit_file}" "${calc_unit}")
]])
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/calc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Web calculator served over HTTP/1.x on port 9001")
set(CPACK_PACKAGE_DESCRIPTION
    "A small service that answers every HTTP request on TCP port 9001 with one page: a form for two numbers and a table of their sum, difference, product and quotient. It comes with a systemd unit, calc.service.")
set(CPACK_PACKAGE_CONTACT "calc maintainers <maintainers@calc.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
