# Installation: headers, the library with its plug-in folder beside it, the tool, the JAR, the
# Python package, the CMake and pkg-config packages, the plug-in kit and the manual. Plain
# bin/lib/include, so that the tool's $ORIGIN/../lib rpath and the library's plug-in folder hold in
# every prefix.
include(CMakePackageConfigHelpers)

if(WIN32)
  set(QCAP_INSTALL_PLUGIN_DIR bin/QuorlynSensors)
else()
  set(QCAP_INSTALL_PLUGIN_DIR lib/QuorlynSensors)
endif()
set(QCAP_INSTALL_CMAKE_DIR lib/cmake/QuorlynCap)
set(QCAP_INSTALL_INCLUDE_DIR include)

file(GLOB qcap_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${qcap_public_headers}
              ${PROJECT_SOURCE_DIR}/plugins/simulated/simulated_sensor.h
              ${PROJECT_SOURCE_DIR}/plugins/stored_images/stored_images_sensor.h
        DESTINATION include)

install(TARGETS QuorlynCap EXPORT QuorlynCapTargets
        RUNTIME DESTINATION bin LIBRARY DESTINATION lib ARCHIVE DESTINATION lib
        INCLUDES DESTINATION include)
install(TARGETS simulated stored-images
        LIBRARY DESTINATION ${QCAP_INSTALL_PLUGIN_DIR} RUNTIME DESTINATION ${QCAP_INSTALL_PLUGIN_DIR})
if(TARGET system-readers)
  install(TARGETS system-readers LIBRARY DESTINATION ${QCAP_INSTALL_PLUGIN_DIR})
  if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/plugins/winbio/winbio_sensor.h DESTINATION include)
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/plugins/libfprint/libfprint_sensor.h DESTINATION include)
  endif()
endif()
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/QuorlynCap.def DESTINATION lib)
endif()
if(TARGET quorlyn-cap)
  install(TARGETS quorlyn-cap RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quorlyn-cap.1 DESTINATION share/man/man1)
endif()
if(TARGET QuorlynCapJar)
  get_target_property(qcap_jar QuorlynCapJar JAR_FILE)
  install(FILES ${qcap_jar} DESTINATION share/java)
endif()

install(EXPORT QuorlynCapTargets NAMESPACE QuorlynCap:: DESTINATION ${QCAP_INSTALL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorlynCapConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorlynCapConfig.cmake INSTALL_DESTINATION ${QCAP_INSTALL_CMAKE_DIR}
  PATH_VARS QCAP_INSTALL_INCLUDE_DIR QCAP_INSTALL_PLUGIN_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorlynCapConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorlynCapConfig.cmake ${PROJECT_BINARY_DIR}/QuorlynCapConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/QuorlynCapPlugin.cmake
        DESTINATION ${QCAP_INSTALL_CMAKE_DIR})

# The kit for plug-in writers: a skeleton plug-in that builds against the installed package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/plugins/template/ DESTINATION share/quorlyncap/plugin-template)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/QuorlynCap.3 DESTINATION share/man/man3)

if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/QuorlynCap.pc.in ${PROJECT_BINARY_DIR}/QuorlynCap.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/QuorlynCap.pc DESTINATION lib/pkgconfig)
endif()

# The Python package, into the prefix's Python folder, with a note of where the library lies
# relative to it (so that it finds the library, and the library its plug-ins, in any prefix).
if(WIN32)
  set(qcap_library_install_dir bin)
else()
  set(qcap_library_install_dir lib)
endif()
file(RELATIVE_PATH qcap_python_to_library /root/${QCAP_PYTHON_INSTALL_DIR}/quorlyncap /root/${qcap_library_install_dir}/x)
string(REGEX REPLACE "x$" "" qcap_python_to_library "${qcap_python_to_library}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/python/_location.py CONTENT
  "# Written by the installation: the library, relative to this folder.\nLIBRARY = \"${qcap_python_to_library}$<TARGET_FILE_NAME:QuorlynCap>\"\n")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/python/quorlyncap DESTINATION ${QCAP_PYTHON_INSTALL_DIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_location.py DESTINATION ${QCAP_PYTHON_INSTALL_DIR}/quorlyncap)
