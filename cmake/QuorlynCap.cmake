# Helpers shared by every folder of the build.
include(${CMAKE_CURRENT_LIST_DIR}/QuorlynCapPlugin.cmake)

# qcap_add_plugin(<target> [FIXTURE] SOURCES <files...>)
# A driver plug-in, with the settings of the installed quorlyncap_add_plugin. Bundled plug-ins go to
# the plug-in folder beside the library; FIXTURE ones (for tests) to the fixtures folder.
function(qcap_add_plugin target)
  cmake_parse_arguments(ARG "FIXTURE" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  quorlyncap_plugin_settings(${target})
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
endfunction()
