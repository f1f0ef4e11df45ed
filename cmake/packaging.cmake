# SPDX-License-Identifier: Apache-2.0
# Installs the systemd unit, the manual page, the README, the copyright file and
# the changelog beside the binary, and describes the Debian package that `cpack`
# builds from that installation.

# The packaged binary keeps no notes or compiler identification, as dh_strip
# leaves Debian's binaries: cpack strips its debug sections (CPACK_STRIP_FILES
# installs with CMAKE_INSTALL_DO_STRIP), this the sections strip keeps.
install(CODE "set(calc_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND calc_strip)
    execute_process(COMMAND "${calc_strip}" --remove-section=.comment --remove-section=.note
                            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/calc" COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])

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
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION share/doc/calc)
# The manual page and the changelog are installed compressed, as Debian wants
# them: gzip -9n, without the name or time of the source, so that builds of
# the same files are the same.
install(CODE "set(calc_gzip_sources \"${PROJECT_SOURCE_DIR}/docs/calc.8;share/man/man8/calc.8.gz;${PROJECT_SOURCE_DIR}/deploy/debian/changelog;share/doc/calc/changelog.gz\")")
install(CODE [[
  while(calc_gzip_sources)
    list(POP_FRONT calc_gzip_sources source target)
    set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${target}")
    get_filename_component(directory "${target}" DIRECTORY)
    file(MAKE_DIRECTORY "${directory}")
    message(STATUS "Installing: ${target}")
    execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endwhile()
]])

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Web calculator served over HTTP/1.x on port 9001")
set(CPACK_PACKAGE_DESCRIPTION
    "A small service that answers every HTTP request on TCP port 9001 with one
page: a form for two numbers and a table of their sum, difference, product
and quotient. It reads no command line, environment or configuration file
and keeps nothing between requests.
.
It comes with a systemd unit, calc.service, which installing the package
enables and starts.")
set(CPACK_PACKAGE_CONTACT "calc maintainers <maintainers@calc.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts dh_installsystemd would write: installing enables and
# starts calc.service, removing stops it, purging forgets it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Times from the sources (cmake/cpack-source-date.cmake).
set(CPACK_CALC_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-source-date.cmake)
include(CPack)
