# The plug-in kit as a plug-in writer meets it: installs the build into a scratch prefix, builds
# the installed skeleton plug-in out of the tree against that package, checks it with the
# installed tool, installs it into the package's plug-in folder and finds its device there.
# -D: BUILD (the build tree), OUT (a scratch folder), EMULATOR (may be empty), TOOLCHAIN (the
# toolchain file of a cross build, or empty), SUFFIX (.so or .dll), PLUGIN_DIR (the plug-in
# folder inside a prefix: lib/QuorlynSensors or bin/QuorlynSensors), EXE_SUFFIX (.exe or empty).
cmake_policy(VERSION 3.25)
set(ENV{WINEDEBUG} -all)
file(REMOVE_RECURSE "${OUT}")
set(prefix "${OUT}/prefix")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${what} failed (${code}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}")
set(template "${prefix}/share/quorlyncap/plugin-template")
foreach(f CMakeLists.txt template_sensor.c)
  if(NOT EXISTS "${template}/${f}")
    message(FATAL_ERROR "not installed: share/quorlyncap/plugin-template/${f}")
  endif()
endforeach()

set(toolchain "")
if(TOOLCHAIN)
  # A cross toolchain confines package searches to its own root: name the package's folder.
  set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DQuorlynCap_DIR=${prefix}/lib/cmake/QuorlynCap")
endif()
# Warnings are errors here: the skeleton is what writers start from.
run("configure the skeleton" ${CMAKE_COMMAND} -S "${template}" -B "${OUT}/template" "-DCMAKE_PREFIX_PATH=${prefix}"
    ${toolchain} -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror")
run("build the skeleton" ${CMAKE_COMMAND} --build "${OUT}/template")
set(plugin "${OUT}/template/template-sensor${SUFFIX}")
if(NOT EXISTS "${plugin}")
  message(FATAL_ERROR "the skeleton's build made no ${plugin}")
endif()

run("check-plugin of the skeleton" ${EMULATOR} "${prefix}/bin/quorlyn-cap${EXE_SUFFIX}" check-plugin "${plugin}")
if(NOT output MATCHES "PASS  device 0: image of 76800 bytes stays within 320 x 240" OR NOT output MATCHES " 0 failed")
  message(FATAL_ERROR "check-plugin of the skeleton:\n${output}")
endif()

run("install the skeleton" ${CMAKE_COMMAND} --install "${OUT}/template")
if(NOT EXISTS "${prefix}/${PLUGIN_DIR}/template-sensor${SUFFIX}")
  message(FATAL_ERROR "the skeleton was not installed into ${PLUGIN_DIR}")
endif()
run("doctor with the skeleton installed" ${EMULATOR} "${prefix}/bin/quorlyn-cap${EXE_SUFFIX}" doctor)
if(NOT output MATCHES "template-sensor${SUFFIX}: accepted: \"Template sensor \\(test pattern\\)\", 1 device")
  message(FATAL_ERROR "doctor does not accept the installed skeleton:\n${output}")
endif()
run("list with the skeleton installed" ${EMULATOR} "${prefix}/bin/quorlyn-cap${EXE_SUFFIX}" list)
if(NOT output MATCHES "320     240  Template sensor 320x240")
  message(FATAL_ERROR "the installed skeleton's device is not listed:\n${output}")
endif()
