cmake_minimum_required(VERSION 3.25)
# The boundary check must find what it is there for and nothing else. Runs check_boundary.cmake
# on a scratch tree of one small source file per case and expects a complaint that names the
# file's line, or none.
#   cmake -DSCRIPT=isomount.map -DWORK=dir -P check_boundary_faults.cmake
file(REMOVE_RECURSE ${WORK})

# check(<label> <source text> <expected regex, or "" for no complaint> [<home of the variables>])
function(check label text expect)
  string(MAKE_C_IDENTIFIER "${label}" dir)
  file(WRITE ${WORK}/${dir}/src/area/unit.cpp "${text}")
  set(home src/common/switches.cpp)
  if(ARGC GREATER 3)
    set(home ${ARGV3})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSCRIPT=${SCRIPT} -DROOT=${WORK}/${dir} -DDIRS=src/area
                          -DHEADER=${HEADER} -DHOME=${home}
                          -P ${CMAKE_CURRENT_LIST_DIR}/check_boundary.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${label}: complaint about a file that calls no exported function:\n${out}${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "${label}: the check passes")
  elseif(NOT said MATCHES "${expect}")
    message(FATAL_ERROR "${label}: the check fails for another reason than expected (${expect}):\n${out}${err}")
  endif()
endfunction()

check("a call" "int f(const char *d) {\n  return isoMount__umountAction(d);\n}\n"
      "src/area/unit.cpp:2: isoMount__umountAction")
check("a call with a blank before the parenthesis" "void g(char *t) { run_check (t); }\n"
      "src/area/unit.cpp:1: run_check")
check("a call through the global scope" "void g(char *t) {\n\n  ::remove_0D_0A(t);\n}\n"
      "src/area/unit.cpp:3: remove_0D_0A")
check("a definition" "extern \"C\" int check_user(const char *u) { return 1; }\n"
      "src/area/unit.cpp:1: check_user")
check("a call after a comment and a string on the same line"
      "void g(char *t) { /* cp( */ const char *s = \"x\"; get_admin(); }\n"
      "src/area/unit.cpp:1: get_admin")
check("a call after a multi-line comment" "/* one\n   two */\nvoid g() { get_admin(); }\n"
      "src/area/unit.cpp:3: get_admin")

check("names in comments and strings"
      "// isoMount__umountAction(dir) runs fuser\n/* check_user(\"x\")\n   cp(a, b) */\n\
const char *s = \"get_admin() and \\\"cp(a)\\\"\";\nconst char c = '\"'; int n = itoa_count(1);\n" "")
check("member functions and namesakes"
      "void g(S &s, S *p) { s.cp(1); p->copy_file(2); p -> itoa(3); my_cp(4); cpx(5); }\n" "")
check("an exported variable read" "int f() {\n  return isoMount_dbg_flag != 0;\n}\n"
      "src/area/unit.cpp:2: isoMount_dbg_flag")
check("an exported array read" "const char *f(int i) { return volumePoint[i]; }\n" "src/area/unit.cpp:1: volumePoint")
check("an exported variable written" "void f() { isoMerge_flag = 1; }\n" "src/area/unit.cpp:1: isoMerge_flag")
check("the variables in their home" "int isoMount_dbg_flag = 0;\nbool on() { return isoMount_dbg_flag != 0; }\n" ""
      src/area/unit.cpp)
check("variables named in comments and strings, and namesakes"
      "// isoMount_dbg_flag is read through debug_on()\nconst char *s = \"volumePoint\";\n\
int my_isoMerge_flag = 0;\n" "")
message(STATUS "the boundary check finds every call and every read of an exported variable, and nothing else")
