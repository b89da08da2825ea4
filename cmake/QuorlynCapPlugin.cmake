# Building sensor plug-ins. Installed with the CMake package, so that find_package(QuorlynCap) gives
# quorlyncap_add_plugin; the library's own build uses quorlyncap_plugin_settings for its plug-ins.

# quorlyncap_plugin_settings(<target>)
# What every plug-in module needs, whatever builds it: a file named <target>.so or <target>.dll (no
# "lib" prefix), only the entry points exported, and their plain names. On Windows the entry points
# are stdcall (QCAP_CALL), which the linker would export as "sensorInit@0": --kill-at drops the
# suffix. On Linux the library exports the same names, and -Bsymbolic-functions keeps the plug-in's
# calls of its own functions inside the plug-in.
function(quorlyncap_plugin_settings target)
  set_target_properties(${target} PROPERTIES PREFIX "" C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
  if(WIN32)
    if(NOT MINGW)
      message(FATAL_ERROR "quorlyncap_add_plugin: ${target}: plug-ins for Windows are built with MinGW-w64 "
                          "(its --kill-at gives the undecorated names the library looks up)")
    endif()
    # -static: the library loads a plug-in by its full path, and Windows looks for the DLLs a
    # plug-in needs beside the program, not beside the plug-in: no C or C++ runtime DLLs.
    target_link_options(${target} PRIVATE -Wl,--kill-at -static)
  else()
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
  endif()
endfunction()

# quorlyncap_add_plugin(<target> <sources>...)
# A plug-in built against the installed package: a module with the settings above, compiled with
# the package's headers (it does not link the library), and installed by `cmake --install` into
# the package's plug-in folder, QuorlynSensors beside the library (QuorlynCap_PLUGIN_DIR).
function(quorlyncap_add_plugin target)
  if(NOT ARGN)
    message(FATAL_ERROR "quorlyncap_add_plugin(${target}): no source files")
  endif()
  if(QuorlynCap_SIZEOF_VOID_P AND NOT CMAKE_SIZEOF_VOID_P EQUAL QuorlynCap_SIZEOF_VOID_P)
    math(EXPR package_bits "8 * ${QuorlynCap_SIZEOF_VOID_P}")
    math(EXPR build_bits "8 * ${CMAKE_SIZEOF_VOID_P}")
    message(FATAL_ERROR "quorlyncap_add_plugin: ${target}: the QuorlynCap package is ${package_bits}-bit, this build "
                        "${build_bits}-bit: the library could not load the plug-in (use the package's toolchain)")
  endif()
  add_library(${target} MODULE ${ARGN})
  quorlyncap_plugin_settings(${target})
  target_include_directories(${target} PRIVATE "${QuorlynCap_INCLUDE_DIR}")
  install(TARGETS ${target} LIBRARY DESTINATION "${QuorlynCap_PLUGIN_DIR}" RUNTIME DESTINATION "${QuorlynCap_PLUGIN_DIR}")
endfunction()
