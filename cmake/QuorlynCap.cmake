# Helpers shared by every folder of the build.

# qcap_add_plugin(<target> [FIXTURE] SOURCES <files...>)
# A driver plug-in: a module named <target>.so / <target>.dll, exporting its entry points under
# undecorated names. Bundled plug-ins go to the plug-in folder beside the library; FIXTURE ones
# (for tests) to the fixtures folder.
function(qcap_add_plugin target)
  cmake_parse_arguments(ARG "FIXTURE" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        C_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  if(ARG_LIBRARIES)
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  endif()
  if(ARG_FIXTURE)
    set(dir ${QCAP_FIXTURE_DIR})
  else()
    set(dir ${QCAP_PLUGIN_DIR})
  endif()
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir}
                        RUNTIME_OUTPUT_DIRECTORY ${dir})
  if(WIN32)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  else()
    # Calls between the plug-in's own entry points stay inside the plug-in, even when the
    # process has the library's functions of the same names in its global scope.
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic-functions)
  endif()
endfunction()
