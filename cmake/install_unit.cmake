# Run at install time (install(CODE) of tools/isoshare): writes the restore unit with the path the
# tool gets in this install, which only the install knows (cmake --install --prefix, cpack), and
# installs it. Set by the caller: UNIT_TEMPLATE, UNIT_WORK_DIR (a build directory), BINDIR (as
# GNUInstallDirs gives it, relative to the prefix or absolute).
if(IS_ABSOLUTE "${BINDIR}")
  set(_program "${BINDIR}/isoshare")
else()
  set(_program "${CMAKE_INSTALL_PREFIX}/${BINDIR}/isoshare")
endif()
# systemd reads ExecStart= as words with its own specifiers and variables: a path holding a blank,
# a quote, a backslash, "%" or "$" is quoted and escaped so that it stays one word, as it is.
if(_program MATCHES "[ \t\"'\\\\%$]")
  string(REPLACE "\\" "\\\\" _program "${_program}")
  string(REPLACE "\"" "\\\"" _program "${_program}")
  string(REPLACE "%" "%%" _program "${_program}")
  string(REPLACE "$" "$$" _program "${_program}")
  set(_program "\"${_program}\"")
endif()
set(ISOSHARE_COMMAND "${_program}")
# A file of this install's own: two installs into different places at once never share one.
string(SHA1 _tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
configure_file("${UNIT_TEMPLATE}" "${UNIT_WORK_DIR}/${_tag}/isomount-restore.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  FILES "${UNIT_WORK_DIR}/${_tag}/isomount-restore.service")
