# Cross build of the 32-bit Windows targets with mingw-w64 (i686); tests run under Wine.
set(QCAP_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
