# Debian packages, one per install component:
#   libisomount1               runtime: the shared library (SONAME libisomount.so.1) with its shlibs
#                              and symbols information, generated from the built library and its
#                              version script
#   libisomount-dev            header, unversioned link, pkg-config file, CMake package
#   isoshare                   the command-line tool, its man page and bash completion
#   isomount-platform-standin  the development stand-in of the device's platform library and
#                              service commands; provides the virtual package libisoplatform1,
#                              which the device's own platform package provides in its place
# scripts/build-debs.sh configures a build with ISOMOUNT_PACKAGES (presets deb-amd64, deb-armel),
# computes the dependencies of every package with dpkg-shlibdeps and runs cpack -G DEB.
option(ISOMOUNT_PACKAGES "Configure the Debian packages (cpack -G DEB)" OFF)
if(NOT ISOMOUNT_PACKAGES)
  return()
endif()

# Installed into /usr, the libraries are found by the dynamic linker without a search path, which
# Debian's policy forbids in packaged binaries anyway.
set_target_properties(isomount PROPERTIES INSTALL_RPATH "")
if(TARGET isoshare)
  set_target_properties(isoshare PROPERTIES INSTALL_RPATH "")
endif()

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(ISOMOUNT_DEB_ARCH armel)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ISOMOUNT_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
if(CMAKE_OBJDUMP)
  set(_objdump ${CMAKE_OBJDUMP})
else()
  set(_objdump objdump)
endif()

set(ISOMOUNT_DEB_RELEASE 1)
set(_deb_version "${PROJECT_VERSION}-${ISOMOUNT_DEB_RELEASE}")
set(_ctl ${CMAKE_CURRENT_BINARY_DIR}/deb-control)

# shlibs, symbols and the ldconfig trigger of both shared libraries, read from the built files.
add_custom_command(
  OUTPUT ${_ctl}/runtime/shlibs ${_ctl}/runtime/symbols ${_ctl}/standin/shlibs
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${_objdump} -DLIB=$<TARGET_FILE:isomount>
          -DPACKAGE=libisomount1 -DMINVER=${PROJECT_VERSION} -DSYMBOLS=ON
          -DVERSION_SCRIPT=${ISOMOUNT_VERSION_SCRIPT} -DOUT=${_ctl}/runtime
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb_shlibs.cmake
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${_objdump} -DLIB=$<TARGET_FILE:isoplatform>
          -DPACKAGE=libisoplatform1 -DSYMBOLS=OFF -DOUT=${_ctl}/standin
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb_shlibs.cmake
  DEPENDS isomount isoplatform ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb_shlibs.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/cmake/version_script.cmake ${ISOMOUNT_VERSION_SCRIPT}
  COMMENT "Debian shlibs and symbols of the shared libraries")
add_custom_target(deb_control ALL DEPENDS ${_ctl}/runtime/shlibs ${_ctl}/runtime/symbols ${_ctl}/standin/shlibs)
file(WRITE ${_ctl}/triggers "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME isomount)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The libisomount developers")
# Debian requires a Maintainer; the project has no mail address, and none is made up. The
# changelog's trailer cannot be read without the angle brackets, so it carries them empty.
set(ISOMOUNT_DEB_MAINTAINER "The libisomount developers")
set(CPACK_PACKAGE_CONTACT "${ISOMOUNT_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev standin)
if(TARGET isoshare)
  list(APPEND CPACK_COMPONENTS_ALL isoshare)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ISOMOUNT_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ISOMOUNT_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The binary packages' dependencies come from dpkg-shlibdeps (scripts/build-debs.sh hands them in
# as CPACK_DEBIAN_<COMPONENT>_PACKAGE_DEPENDS); within the source only -dev names its library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libisomount1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "ISO share management library for the storage device
libisomount manages the ISO shares of a network storage device: disc images
loop-mounted under /mnt/isoMount and offered over SMB and AFP. It keeps the
share records of every data volume, checks their access lists against the
user and group database, drives mount, umount and losetup, and probes the
disk and RAID layout.

This package holds the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${_ctl}/runtime/shlibs ${_ctl}/runtime/symbols ${_ctl}/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libisomount-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# The pkg-config file names libxml-2.0 for static links, so pkg-config wants it present.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libxml2-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "ISO share management library for the storage device - development files
libisomount manages the ISO shares of a network storage device: disc images
loop-mounted under /mnt/isoMount and offered over SMB and AFP.

This package holds the C header isomount.h, the link library, the
pkg-config file isomount.pc and the CMake package (find_package(isomount)).")

set(CPACK_DEBIAN_ISOSHARE_PACKAGE_NAME isoshare)
set(CPACK_DEBIAN_ISOSHARE_PACKAGE_SECTION admin)
# Enable the restore unit on install, mask it on remove, take its links away on purge.
set(CPACK_DEBIAN_ISOSHARE_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/isoshare/postinst ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/isoshare/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/isoshare/postrm)
set(CPACK_COMPONENT_ISOSHARE_DESCRIPTION "command-line tool for the ISO shares of the storage device
isoshare lists, shows, adds, modifies, renames and deletes the ISO shares
of a network storage device (disc images loop-mounted under /mnt/isoMount),
probes the disk layout and copies files, with JSON output for scripts.
It is built on libisomount alone. The systemd unit isomount-restore.service,
enabled on install, mounts the shares again at boot.")

set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME isomount-platform-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STANDIN_PACKAGE_PROVIDES "libisoplatform1 (= ${_deb_version})")
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA ${_ctl}/standin/shlibs ${_ctl}/triggers)
set(CPACK_COMPONENT_STANDIN_DESCRIPTION "development stand-in for the storage device's platform services
The storage device provides a hidden-data library and configuration database
and the service commands cifsconf, atalkconf, usagestat, mediactl and
iso_mount. This package stands in for them on a development machine, so that
libisomount runs and can be tested there: libisoplatform.so.1 keeps the hidden
data of volume V in V/.systemfile and the configuration database in
/etc/isomount/config.xml, and the commands under
/usr/libexec/isomount/platform-bin only log their command line.

It is not meant for the device, whose own platform package provides
libisoplatform1 instead.")

# Every package carries the copyright file and its changelog, made from CHANGELOG.md, as Debian's
# policy asks.
include(cmake/deb/changelog.cmake)
find_program(ISOMOUNT_GZIP gzip REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
foreach(_entry runtime:libisomount1 dev:libisomount-dev standin:isomount-platform-standin isoshare:isoshare)
  string(REPLACE ":" ";" _entry "${_entry}")
  list(GET _entry 0 _comp)
  list(GET _entry 1 _pkg)
  if(NOT _comp IN_LIST CPACK_COMPONENTS_ALL)
    continue()
  endif()
  isomount_deb_changelog(${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${_pkg} ${ISOMOUNT_DEB_RELEASE}
    "${ISOMOUNT_DEB_MAINTAINER} <>" ${_ctl}/${_comp}/changelog.Debian _newest)
  if(NOT _newest STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "CHANGELOG.md: the newest release is ${_newest}, the project's version ${PROJECT_VERSION}")
  endif()
  execute_process(COMMAND ${ISOMOUNT_GZIP} -9 -n -f ${_ctl}/${_comp}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  install(FILES cmake/deb/copyright ${_ctl}/${_comp}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg} COMPONENT ${_comp})
  # lintian's overrides: the Maintainer without an address in every package, and what
  # cmake/deb/<package>.lintian-overrides adds with its reasons.
  set(_overrides "# The project has no mail address, and none is made up.\n${_pkg}: malformed-contact Maintainer *\n"
    "# The same for the changelog's trailer, which carries the angle brackets empty.\n"
    "${_pkg}: bogus-mail-host-in-debian-changelog *\n")
  string(CONCAT _overrides ${_overrides})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/${_pkg}.lintian-overrides)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/${_pkg}.lintian-overrides _own)
    string(APPEND _overrides "${_own}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/${_pkg}.lintian-overrides)
  endif()
  file(WRITE ${_ctl}/${_comp}/lintian-overrides "${_overrides}")
  install(FILES ${_ctl}/${_comp}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${_pkg} COMPONENT ${_comp})
endforeach()

include(CPack)
