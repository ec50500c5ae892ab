cmake_minimum_required(VERSION 3.25)
# The export check must refuse the slips it is there for. Runs check_exports.cmake on doctored
# copies of the header and the version script, against the built library, and expects each to
# fail with its own complaint; the untouched copies must pass.
# The last release's list (RELEASED) is doctored the same way.
#   cmake -DHEADER=... -DSCRIPT=... -DLIB=... -DNM=... -DREADELF=... -DRELEASED=... -DWORK=dir
#         -P check_exports_faults.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${HEADER} header_text)
file(READ ${SCRIPT} script_text)
file(READ ${RELEASED} released_text)
set(released_now "${released_text}")

# check(<label> <header text> <script text> <expected regex or "">), against the list in
# ${released_now}.
function(check label htext stext expect)
  file(WRITE ${WORK}/isomount.h "${htext}")
  file(WRITE ${WORK}/isomount.map "${stext}")
  file(WRITE ${WORK}/isomount.released "${released_now}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DREADELF=${READELF} -DLIB=${LIB}
                          -DHEADER=${WORK}/isomount.h -DSCRIPT=${WORK}/isomount.map
                          -DRELEASED=${WORK}/isomount.released
                          -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${label}: the check fails on the untouched files:\n${out}${err}")
    endif()
    return()
  endif()
  # CMake wraps the lines of an error message: compare with every run of blanks as one blank.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${label}: the check passes")
  elseif(NOT said MATCHES "${expect}")
    message(FATAL_ERROR "${label}: the check fails for another reason than expected (${expect}):\n${out}${err}")
  endif()
endfunction()

check("untouched" "${header_text}" "${script_text}" "")

# A 1.0 declaration moved behind the 1.1 marker: the header claims another node than the script.
set(decl "ISOMOUNT_API int Is_ListEmpty(isoMountList *list);\n")
string(FIND "${header_text}" "${decl}" decl_at)
if(decl_at LESS 0 OR NOT header_text MATCHES "/\\* Version ISOMOUNT_1\\.1:")
  message(FATAL_ERROR "${HEADER} has no declaration of Is_ListEmpty or no ISOMOUNT_1.1 marker")
endif()
string(REPLACE "${decl}" "" moved "${header_text}")
string(REGEX REPLACE "(/\\* Version ISOMOUNT_1\\.1:[^\n]*\n)" "\\1${decl}" moved "${moved}")
check("moved declaration" "${moved}" "${script_text}"
      "only in the header: Is_ListEmpty@@ISOMOUNT_1\\.1.*only in the version script: Is_ListEmpty@@ISOMOUNT_1\\.0")

# A declared name missing from the script (the library, linked with the real script, still has it).
string(REPLACE "    Is_ListEmpty;\n" "" forgotten "${script_text}")
check("name not in the script" "${header_text}" "${forgotten}" "only in the header: Is_ListEmpty@@ISOMOUNT_1\\.0")

# A name of the script that the library does not define.
string(REPLACE "    Is_ListEmpty;\n" "    Is_ListEmpty;\n    isoMount_not_built;\n" extra "${script_text}")
string(REPLACE "ISOMOUNT_API int Is_ListEmpty(isoMountList *list);\n"
               "ISOMOUNT_API int Is_ListEmpty(isoMountList *list);\nISOMOUNT_API int isoMount_not_built(void);\n"
               extra_header "${header_text}")
check("name the library lacks" "${extra_header}" "${extra}" "only in the version script: isoMount_not_built@@ISOMOUNT_1\\.0")

# A node whose parent is left out of the script.
string(REPLACE "} ISOMOUNT_1.0;" "};" orphan "${script_text}")
check("node without its parent" "${header_text}" "${orphan}"
      "version ISOMOUNT_1\\.1 inherits 'ISOMOUNT_1\\.0' in the library, '' in the script")

# The release's list against today's library. A name that the release had in another node than
# today's files and library (a name moved between nodes after its release):
if(NOT released_text MATCHES "\nIs_ListEmpty@@ISOMOUNT_1\\.0\n")
  message(FATAL_ERROR "${RELEASED} does not list Is_ListEmpty@@ISOMOUNT_1.0")
endif()
string(REPLACE "\nIs_ListEmpty@@ISOMOUNT_1.0\n" "\nIs_ListEmpty@@ISOMOUNT_1.1\n" released_now "${released_text}")
check("name moved after its release" "${header_text}" "${script_text}"
      "released as Is_ListEmpty@@ISOMOUNT_1\\.1, now exported as Is_ListEmpty@@ISOMOUNT_1\\.0")
# A name the release did not have, in a node it had (a name added to a released node):
string(REPLACE "\nIs_ListEmpty@@ISOMOUNT_1.0\n" "\n" released_now "${released_text}")
check("name added to a released node" "${header_text}" "${script_text}"
      "Is_ListEmpty@@ISOMOUNT_1\\.0 is new in ISOMOUNT_1\\.0, a node that was released")
# A released name the library no longer has:
string(APPEND released_now "isoMount_taken_back@@ISOMOUNT_1.0\n")
check("name taken back" "${header_text}" "${script_text}"
      "released as isoMount_taken_back@@ISOMOUNT_1\\.0, no longer exported")
message(STATUS "the export check refuses every doctored copy")
