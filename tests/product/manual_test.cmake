# Every manual page of the source tree renders without a warning at 80 columns.
# -D: SOURCE (the source tree), MAN (the man program).
cmake_policy(VERSION 3.25)
file(GLOB pages "${SOURCE}/docs/man/*.[1-9]")
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${SOURCE}/docs/man")
endif()
set(ENV{MANWIDTH} 80)
foreach(page IN LISTS pages)
  execute_process(COMMAND "${MAN}" --warnings -E UTF-8 -l "${page}" RESULT_VARIABLE code OUTPUT_VARIABLE text
                  ERROR_VARIABLE warnings TIMEOUT 60)
  if(NOT code EQUAL 0 OR NOT warnings STREQUAL "" OR text STREQUAL "")
    message(FATAL_ERROR "${page}: man -l gave status ${code}, warnings:\n${warnings}")
  endif()
endforeach()
