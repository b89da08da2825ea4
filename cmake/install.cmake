# Installation: headers, the library with its plug-in folder beside it, the tool, the JAR, the
# Python package, the CMake and pkg-config packages, the plug-in kit and the manual. Plain
# bin/lib/include, so that the tool's $ORIGIN/../lib rpath and the library's plug-in folder hold in
# every prefix. QCAP_INSTALL_LIBDIR names another library folder (Debian's packages: the multiarch
# one); programs then find the library by the system's search, not by the tool's rpath.
include(CMakePackageConfigHelpers)

set(libdir ${QCAP_INSTALL_LIBDIR})
if(WIN32)
  set(QCAP_INSTALL_PLUGIN_DIR bin/QuorlynSensors)
else()
  set(QCAP_INSTALL_PLUGIN_DIR ${libdir}/QuorlynSensors)
endif()
set(QCAP_INSTALL_CMAKE_DIR ${libdir}/cmake/QuorlynCap)
set(QCAP_INSTALL_INCLUDE_DIR include)

# The library's headers in include/; the bundled plug-ins' headers (their parameter codes and
# information records) in include/QuorlynCap/, out of the way of other packages' generic names.
file(GLOB qcap_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
set(qcap_plugin_headers ${PROJECT_SOURCE_DIR}/plugins/simulated/simulated_sensor.h
                        ${PROJECT_SOURCE_DIR}/plugins/stored_images/stored_images_sensor.h)
if(TARGET system-readers)
  if(WIN32)
    list(APPEND qcap_plugin_headers ${PROJECT_SOURCE_DIR}/plugins/winbio/winbio_sensor.h)
  else()
    list(APPEND qcap_plugin_headers ${PROJECT_SOURCE_DIR}/plugins/libfprint/libfprint_sensor.h)
  endif()
endif()
install(FILES ${qcap_public_headers} DESTINATION include)
install(FILES ${qcap_plugin_headers} DESTINATION include/QuorlynCap)

install(TARGETS QuorlynCap EXPORT QuorlynCapTargets
        RUNTIME DESTINATION bin LIBRARY DESTINATION ${libdir} ARCHIVE DESTINATION ${libdir}
        INCLUDES DESTINATION include)
install(TARGETS simulated stored-images isolated
        LIBRARY DESTINATION ${QCAP_INSTALL_PLUGIN_DIR} RUNTIME DESTINATION ${QCAP_INSTALL_PLUGIN_DIR})
# The isolated plug-ins' host, beside the library, where the proxy (isolated) looks for it.
if(WIN32)
  install(TARGETS quorlyn-sensor-host RUNTIME DESTINATION bin)
else()
  install(TARGETS quorlyn-sensor-host RUNTIME DESTINATION ${libdir})
endif()
if(TARGET system-readers)
  install(TARGETS system-readers LIBRARY DESTINATION ${QCAP_INSTALL_PLUGIN_DIR})
endif()
if(WIN32)
  install(FILES ${QCAP_DEF_FILE} DESTINATION ${libdir})
endif()
if(TARGET quorlyn-cap)
  install(TARGETS quorlyn-cap RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quorlyn-cap.1 DESTINATION share/man/man1)
endif()
if(TARGET QuorlynCapJar)
  get_target_property(qcap_jar QuorlynCapJar JAR_FILE)
  install(FILES ${qcap_jar} ${QCAP_LIBRARY_DIR}/QuorlynCap.pom DESTINATION share/java)
endif()

install(EXPORT QuorlynCapTargets NAMESPACE QuorlynCap:: DESTINATION ${QCAP_INSTALL_CMAKE_DIR})
set(QCAP_CONFIG_INCLUDE_DIR ${QCAP_INSTALL_INCLUDE_DIR})
set(QCAP_CONFIG_PLUGIN_DIR ${QCAP_INSTALL_PLUGIN_DIR})
set(QCAP_CONFIG_BUILD_TREE FALSE)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorlynCapConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake-install/QuorlynCapConfig.cmake INSTALL_DESTINATION ${QCAP_INSTALL_CMAKE_DIR}
  PATH_VARS QCAP_CONFIG_INCLUDE_DIR QCAP_CONFIG_PLUGIN_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake-install/QuorlynCapConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
# Earlier builds wrote these beside the build tree's top, where a search of the build tree as a
# prefix would find them first.
file(REMOVE ${PROJECT_BINARY_DIR}/QuorlynCapConfig.cmake ${PROJECT_BINARY_DIR}/QuorlynCapConfigVersion.cmake)
# The toolchain file of the Windows package's cross build, for plug-ins built against it.
set(qcap_package_cmake_files ${PROJECT_BINARY_DIR}/cmake-install/QuorlynCapConfigVersion.cmake
                             ${PROJECT_SOURCE_DIR}/cmake/QuorlynCapPlugin.cmake)
if(WIN32)
  # Both architectures' files: a plug-in of either can be built against either package.
  list(APPEND qcap_package_cmake_files ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw.cmake
       ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw32.cmake ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw64.cmake)
endif()
install(FILES ${PROJECT_BINARY_DIR}/cmake-install/QuorlynCapConfig.cmake ${qcap_package_cmake_files}
        DESTINATION ${QCAP_INSTALL_CMAKE_DIR})

# The build tree as a prefix too (CMAKE_PREFIX_PATH=build/linux): the same package in the same
# places, with the library target exported from the build, and the headers copied into
# <build>/include as they are installed (copied again at the configure step that follows a change).
set(qcap_build_cmake_dir ${PROJECT_BINARY_DIR}/${QCAP_INSTALL_CMAKE_DIR})
set(QCAP_CONFIG_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
foreach(header ${qcap_public_headers})
  get_filename_component(name ${header} NAME)
  configure_file(${header} ${QCAP_CONFIG_INCLUDE_DIR}/${name} COPYONLY)
endforeach()
foreach(header ${qcap_plugin_headers})
  get_filename_component(name ${header} NAME)
  configure_file(${header} ${QCAP_CONFIG_INCLUDE_DIR}/QuorlynCap/${name} COPYONLY)
endforeach()
export(TARGETS QuorlynCap NAMESPACE QuorlynCap:: FILE ${qcap_build_cmake_dir}/QuorlynCapTargets.cmake)
set(QCAP_CONFIG_PLUGIN_DIR ${QCAP_PLUGIN_DIR})
set(QCAP_CONFIG_BUILD_TREE TRUE)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorlynCapConfig.cmake.in
  ${qcap_build_cmake_dir}/QuorlynCapConfig.cmake INSTALL_DESTINATION ${QCAP_INSTALL_CMAKE_DIR}
  INSTALL_PREFIX ${PROJECT_BINARY_DIR}
  PATH_VARS QCAP_CONFIG_INCLUDE_DIR QCAP_CONFIG_PLUGIN_DIR)
foreach(file ${qcap_package_cmake_files})
  get_filename_component(name ${file} NAME)
  configure_file(${file} ${qcap_build_cmake_dir}/${name} COPYONLY)
endforeach()

# The kit for plug-in writers: a skeleton plug-in that builds against the installed package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/plugins/template/ DESTINATION share/quorlyncap/plugin-template)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/QuorlynCap.3 DESTINATION share/man/man3)

if(NOT WIN32)
  # The paths are the prefix's as installed (cmake --install --prefix included), absolute and
  # normalised: written at install time, with everything else filled in here.
  set(QCAP_PC_PREFIX "@QCAP_PC_PREFIX@")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/QuorlynCap.pc.in ${PROJECT_BINARY_DIR}/QuorlynCap.pc.in @ONLY)
  install(CODE "set(QCAP_PC_TEMPLATE \"${PROJECT_BINARY_DIR}/QuorlynCap.pc.in\")
    set(QCAP_PC_DIR \"${libdir}/pkgconfig\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_pc.cmake\")")
endif()

# The Python package, into the prefix's Python folder, with a note of where the library lies
# relative to it (so that it finds the library, and the library its plug-ins, in any prefix).
if(WIN32)
  set(qcap_library_install_dir bin)
  set(qcap_library_file $<TARGET_FILE_NAME:QuorlynCap>)
else()
  set(qcap_library_install_dir ${libdir})
  set(qcap_library_file $<TARGET_SONAME_FILE_NAME:QuorlynCap>)
endif()
file(RELATIVE_PATH qcap_python_to_library /root/${QCAP_PYTHON_INSTALL_DIR}/quorlyncap /root/${qcap_library_install_dir}/x)
string(REGEX REPLACE "x$" "" qcap_python_to_library "${qcap_python_to_library}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/python/_location.py CONTENT
  "# Written by the installation: the library, relative to this folder.\nLIBRARY = \"${qcap_python_to_library}${qcap_library_file}\"\n")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/quorlyncap DESTINATION ${QCAP_PYTHON_INSTALL_DIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_location.py ${QCAP_PYTHON_VERSION_FILE}
        DESTINATION ${QCAP_PYTHON_INSTALL_DIR}/quorlyncap)

# The package's folder in the build tree with its _version.py, for the tests and for the wheel of
# scripts/package (copied afresh at every build).
add_custom_target(qcap_python_package ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/python/package
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/bindings/python ${PROJECT_BINARY_DIR}/python/package
  COMMAND ${CMAKE_COMMAND} -E copy ${QCAP_PYTHON_VERSION_FILE} ${PROJECT_BINARY_DIR}/python/package/quorlyncap/
  COMMENT "The Python package's folder with its version"
  VERBATIM)
