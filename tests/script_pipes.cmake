# The scripts run under `set -o pipefail`. A `grep -q` at the end of a pipe exits at its first
# match; the writer before it may then die of SIGPIPE, and the pipe fails although grep matched
# (on a machine with few cores, most of the time). Such a search reads its text from a variable
# instead: grep -q ... <<<"$(command)". Run as cmake -DROOT=<source folder> -P script_pipes.cmake.
file(GLOB scripts ${ROOT}/scripts/* ${ROOT}/scripts/lib/*.sh)
list(APPEND scripts ${ROOT}/tests/package/run ${ROOT}/.ci/run)
set(faults "")
foreach(script ${scripts})
  if(IS_DIRECTORY ${script})
    continue()
  endif()
  file(STRINGS ${script} lines REGEX "\\|[ \t]*grep[ \t]+-[a-zA-Z]*q")
  foreach(line ${lines})
    # A child `sh -c '...'` has no pipefail of its own.
    if(line MATCHES "sh -c '" OR line MATCHES "^[ \t]*#")
      continue()
    endif()
    file(RELATIVE_PATH name ${ROOT} ${script})
    string(STRIP "${line}" line)
    string(APPEND faults "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "grep -q at the end of a pipe under pipefail:${faults}")
endif()
message(STATUS "no pipe ends in grep -q")
