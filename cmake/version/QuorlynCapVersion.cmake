# The release version: project()'s VERSION in the top CMakeLists.txt is its one source. From it
# come the library's sensorGetVersion text and the Windows version resources (through the header
# below), the Java class Version, the Python package's _version.py, pkg-config and the CMake
# package; the packages of scripts/package read it from the configured build.
set(QCAP_VERSION_SUFFIX "" CACHE STRING "Marker after the version in the packages' names and metadata (+dirty)")
set(QCAP_PACKAGE_VERSION ${PROJECT_VERSION}${QCAP_VERSION_SUFFIX})
set(QCAP_PUBLISHER "Vessmar")
# "Copyright <year> <holder>", as LICENSE's first copyright line gives it.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE qcap_copyright REGEX "^Copyright [0-9]+ " LIMIT_COUNT 1)
string(REGEX REPLACE "^(Copyright [0-9]+ [^.]*)\\..*" "\\1" QCAP_COPYRIGHT "${qcap_copyright}")
set(QCAP_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorlyncap_version.h.in ${QCAP_GENERATED_DIR}/quorlyncap_version.h @ONLY)
set(QCAP_PYTHON_VERSION_FILE ${QCAP_GENERATED_DIR}/python/_version.py)
file(WRITE ${QCAP_PYTHON_VERSION_FILE}.in
  "# Written by the build from the project's version: do not edit.\n"
  "VERSION = \"${QCAP_PACKAGE_VERSION}\"          # the package's (PEP 440; +dirty: a changed tree)\n"
  "LIBRARY_VERSION = \"${PROJECT_VERSION}\"  # what the library's sensorGetVersion gives\n")
configure_file(${QCAP_PYTHON_VERSION_FILE}.in ${QCAP_PYTHON_VERSION_FILE} COPYONLY)
# For scripts/package and the tests that compare the artefacts' versions.
file(WRITE ${PROJECT_BINARY_DIR}/version.txt "${PROJECT_VERSION}\n${QCAP_PACKAGE_VERSION}\n")

# qcap_version_resource(<target> <description>): a version resource in a Windows DLL or program.
function(qcap_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QCAP_RC_FILE_TYPE VFT_APP)
    set(QCAP_RC_FILE_NAME ${target}.exe)
  else()
    set(QCAP_RC_FILE_TYPE VFT_DLL)
    set(QCAP_RC_FILE_NAME ${target}.dll)
  endif()
  set(QCAP_RC_DESCRIPTION "${description}")
  set(QCAP_RC_INTERNAL_NAME ${target})
  set(rc ${QCAP_GENERATED_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${QCAP_GENERATED_DIR})
endfunction()
