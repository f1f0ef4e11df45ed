# SPDX-License-Identifier: Apache-2.0
# Debian's hardening flags for the optimised builds, as dpkg-buildflags gives
# them with every hardening feature on: _FORTIFY_SOURCE, the strong stack
# protector, format checks, read-only relocations bound at start-up
# (RELRO with BIND_NOW) and a position-independent executable, and the stack
# clash protection of later Debian releases. Its
# -ffile-prefix-map makes the source directory "." in what the compiler
# writes, so that builds in different directories give the same binary. The
# optimisation and debug flags stay the build type's. Sanitizer and fuzzing
# builds keep their own flags.
option(CALC_HARDENING "Build optimised builds with Debian's hardening flags" ON)

if(CALC_HARDENING AND NOT CALC_SANITIZE AND NOT CALC_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  find_program(CALC_DPKG_BUILDFLAGS dpkg-buildflags)
  set(calc_hardening_compile "")
  set(calc_hardening_link "")
  if(CALC_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${CALC_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?)$")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND calc_hardening_link ${flags})
      else()
        list(APPEND calc_hardening_compile ${flags})
      endif()
    endforeach()
  else()
    # What Debian 12's dpkg-buildflags gives, for systems without it.
    set(calc_hardening_compile -Wdate-time -D_FORTIFY_SOURCE=2
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -fstack-protector-strong -Wformat
        -Werror=format-security)
    set(calc_hardening_link -Wl,-z,relro -Wl,-z,now)
  endif()
  # Debian 12's dpkg-buildflags stops there; later ones add stack clash
  # protection too. (Their control flow protection is left out: Debian 12's
  # C library start files lack its marks, so the linker drops them from any
  # binary and the processor would not enforce it.)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fstack-clash-protection calc_has_stack_clash_protection)
  if(calc_has_stack_clash_protection AND NOT "-fstack-clash-protection" IN_LIST calc_hardening_compile)
    list(APPEND calc_hardening_compile -fstack-clash-protection)
  endif()
  message(STATUS "Hardening: ${calc_hardening_compile} ${calc_hardening_link} -fPIE -pie")
  add_compile_options(${calc_hardening_compile})
  add_link_options(${calc_hardening_link})
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
