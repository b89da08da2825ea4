# The part of the Windows cross builds that both architectures share. Included by
# toolchain-mingw32.cmake (i686) and toolchain-mingw64.cmake (x86_64), which set
# QCAP_MINGW_PROCESSOR first; tests run under Wine (a prefix of the architecture's own, see
# scripts/lib/wine-env.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QCAP_MINGW_PROCESSOR})
set(QCAP_MINGW_TRIPLE ${QCAP_MINGW_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${QCAP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QCAP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QCAP_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QCAP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The 64-bit programs run under Wine's 64-bit loader itself: Debian's `wine` starts the 32-bit one,
# which hands a 64-bit program to a process of its own, so that a signal sent to the process the
# tests started (Ctrl-C for the tool) would never reach the program.
if(QCAP_MINGW_PROCESSOR STREQUAL "x86_64")
  find_program(WINE_PROGRAM NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
endif()
find_program(WINE_PROGRAM NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
# Every binary loads by itself: no C++ runtime or thread library DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
