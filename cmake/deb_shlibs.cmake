# Writes the Debian shlibs (and with SYMBOLS=ON the symbols) control file of one shared library:
# the SONAME read from the built file, the symbols from the library's version script (which the
# contract test holds to the built library), so that a change of SONAME or of the exported names
# and their versions reaches the packages' dependants without anyone editing another list.
#   cmake -DOBJDUMP=objdump -DLIB=lib.so -DPACKAGE=libfoo1 [-DMINVER=1.0.0]
#         -DSYMBOLS=ON -DVERSION_SCRIPT=lib.map | -DSYMBOLS=OFF  -DOUT=dir -P deb_shlibs.cmake
execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE _p RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _p MATCHES "SONAME +([^\n ]+)")
  message(FATAL_ERROR "no SONAME in ${LIB}")
endif()
set(_soname ${CMAKE_MATCH_1})
if(NOT _soname MATCHES "^(.+)\\.so\\.([0-9]+)$")
  message(FATAL_ERROR "SONAME ${_soname} is not NAME.so.N")
endif()
set(_libname ${CMAKE_MATCH_1})
set(_sover ${CMAKE_MATCH_2})
file(MAKE_DIRECTORY ${OUT})
if(MINVER)
  file(WRITE ${OUT}/shlibs "${_libname} ${_sover} ${PACKAGE} (>= ${MINVER})\n")
else()
  file(WRITE ${OUT}/shlibs "${_libname} ${_sover} ${PACKAGE}\n")
endif()
if(NOT SYMBOLS)
  return()
endif()

# Every name of the version script with its node, and each node itself (the library defines a
# symbol per node). A name in node ISOMOUNT_X.Y came with release X.Y; a node newer than this
# release dates from this release.
include(${CMAKE_CURRENT_LIST_DIR}/version_script.cmake)
isomount_read_version_script(${VERSION_SCRIPT} _vs)
set(_entries "")
foreach(_e IN LISTS _vs_NODES _vs_EXPORTS)
  if(_e MATCHES "^(.+)@@(.+)$")
    set(_name ${CMAKE_MATCH_1})
    set(_ver ${CMAKE_MATCH_2})
  else()
    set(_name ${_e})
    set(_ver ${_e})
  endif()
  if(_ver MATCHES "_([0-9]+(\\.[0-9]+)*)$" AND CMAKE_MATCH_1 VERSION_LESS_EQUAL MINVER)
    set(_since ${CMAKE_MATCH_1})
  else()
    set(_since ${MINVER})
  endif()
  list(APPEND _entries " ${_name}@${_ver} ${_since}")
endforeach()
if(NOT _entries)
  message(FATAL_ERROR "no exported symbols found in ${VERSION_SCRIPT}")
endif()
list(SORT _entries)
list(REMOVE_DUPLICATES _entries)
list(JOIN _entries "\n" _body)
file(WRITE ${OUT}/symbols "${_soname} ${PACKAGE} #MINVER#\n${_body}\n")
