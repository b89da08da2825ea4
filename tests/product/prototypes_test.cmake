# SENSOR_PLUGIN_PROTOTYPES: a definition that follows the contract compiles, one that strays from
# it does not, as C and as C++. -D: CC, CXX (the target's compilers), SOURCE (prototypes.c),
# INCLUDE (the plug-in header's folder), STDCALL (1 where the contract's convention is stdcall).
cmake_policy(VERSION 3.25)
set(failures 0)
# case|expected|languages|what
set(cases "0|compiles|C,CXX|as the contract says"
          "1|fails|C,CXX|another result"
          "2|fails|C,CXX|another parameter type"
          "3|fails|C,CXX|a parameter too many")
if(STDCALL)
  # In C++ a definition without a convention takes the prototype's: it is right, and compiles.
  list(APPEND cases "4|fails|C|without QCAP_CALL" "4|compiles|CXX|without QCAP_CALL" "5|fails|C,CXX|cdecl named")
endif()
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 number)
  list(GET row 1 expected)
  list(GET row 2 languages)
  list(GET row 3 what)
  string(REPLACE "," ";" languages "${languages}")
  foreach(language C CXX)
    if(NOT language IN_LIST languages)
      continue()
    endif()
    if(language STREQUAL "C")
      set(command "${CC}" -x c)
    else()
      set(command "${CXX}" -x c++)
    endif()
    execute_process(COMMAND ${command} -fsyntax-only -Werror=implicit-function-declaration -I "${INCLUDE}"
                            -DPROTOTYPE_CASE=${number} "${SOURCE}"
                    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(code EQUAL 0)
      set(got compiles)
    else()
      set(got fails)
    endif()
    if(NOT got STREQUAL expected)
      message("FAIL: ${language}, ${what}: ${got}, expected: ${expected}\n${out}")
      math(EXPR failures "${failures} + 1")
    else()
      message("ok: ${language}, ${what}: ${got}")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
