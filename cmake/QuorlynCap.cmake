# Helpers shared by every folder of the build.

# Where installations put the library (plain lib keeps the tool's $ORIGIN/../lib rpath; Debian's
# packages give the multiarch folder).
set(QCAP_INSTALL_LIBDIR lib CACHE STRING "Folder of the library, its plug-ins, pkg-config and CMake files, relative to the prefix")
include(${CMAKE_CURRENT_LIST_DIR}/QuorlynCapPlugin.cmake)

# 32-bit Windows only: stdcall, whose names a linker decorates with @n unless told otherwise. The
# one place where the two Windows targets' builds differ.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QCAP_STDCALL TRUE)
else()
  set(QCAP_STDCALL FALSE)
endif()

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
    qcap_version_resource(${target} "QuorlynCap plug-in ${target}")
  endif()
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${dir}
                        RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()

# Where the installation puts the Python package, relative to the prefix: the folder that
# /usr/bin/python3's scheme for a prefix names (lib/python3.X/site-packages), Lib/site-packages
# for Windows.
if(WIN32)
  set(qcap_python_default Lib/site-packages)
else()
  set(qcap_python_default lib/python3/site-packages)
  find_program(QCAP_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(QCAP_PYTHON3)
    execute_process(COMMAND ${QCAP_PYTHON3} -c
      "import sysconfig; print(sysconfig.get_path('purelib', 'posix_prefix', {'base': '', 'platbase': ''}).lstrip('/'))"
      OUTPUT_VARIABLE qcap_python_found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qcap_python_rc)
    if(qcap_python_rc EQUAL 0 AND qcap_python_found)
      set(qcap_python_default ${qcap_python_found})
    endif()
  endif()
endif()
set(QCAP_PYTHON_INSTALL_DIR ${qcap_python_default} CACHE STRING "Folder of the Python package, relative to the prefix")
