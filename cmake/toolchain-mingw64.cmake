# Cross build of the 64-bit Windows targets with mingw-w64 (x86_64); tests run under 64-bit Wine.
set(QCAP_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
