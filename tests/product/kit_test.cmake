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
set(toolchain_file "")
if(TOOLCHAIN)
  # The package's own toolchain file (the one that built it); a cross toolchain confines package
  # searches to its own root: name the package's folder.
  get_filename_component(toolchain_name "${TOOLCHAIN}" NAME)
  set(toolchain_file "-DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/QuorlynCap/${toolchain_name}")
  foreach(name ${toolchain_name} toolchain-mingw32.cmake toolchain-mingw64.cmake toolchain-mingw.cmake)
    if(NOT EXISTS "${prefix}/lib/cmake/QuorlynCap/${name}")
      message(FATAL_ERROR "not installed: lib/cmake/QuorlynCap/${name}")
    endif()
  endforeach()
  set(toolchain ${toolchain_file} "-DQuorlynCap_DIR=${prefix}/lib/cmake/QuorlynCap")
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

# The build tree is a prefix too: a small program found through it (find_package, the headers as
# installed, the bundled plug-ins' headers under QuorlynCap/) runs over the build's library and plug-ins.
set(project "${OUT}/build-tree-user")
file(WRITE "${project}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.16)
project(BuildTreeUser C)
find_package(QuorlynCap REQUIRED)
add_executable(user user.c)
target_link_libraries(user PRIVATE QuorlynCap::QuorlynCap)
file(WRITE "${CMAKE_BINARY_DIR}/package.txt" "${QuorlynCap_DIR}|${QuorlynCap_INCLUDE_DIR}|${QuorlynCap_PLUGIN_DIR}")
]=])
file(WRITE "${project}/user.c" [=[
#include <stdio.h>
#include <QuorlynCap.h>
#include <QuorlynCap/simulated_sensor.h>
int main(void) {
    if (sensorInitEx() < 0) return 2;
    void* device = sensorGetCount() > 0 ? sensorOpen(0) : NULL;
    if (!device) return 3;
    printf("width %d\n", (int)sensorGetParameter(device, SIM_PARAM_IMAGE_WIDTH));
    sensorClose(device);
    sensorFreeEx();
    return 0;
}
]=])
if(TOOLCHAIN)
  set(found_through "-DQuorlynCap_DIR=${BUILD}/lib/cmake/QuorlynCap")
else()
  set(found_through "-DCMAKE_PREFIX_PATH=${BUILD}")
endif()
# A sanitized library needs its sanitizer's runtime first in the program that loads it.
set(sanitize "")
if(SANITIZE)
  set(sanitize "-DCMAKE_C_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run("configure a program against the build tree" ${CMAKE_COMMAND} -S "${project}" -B "${project}/build"
    ${toolchain_file} ${found_through} ${sanitize})
file(READ "${project}/build/package.txt" found)
if(NOT found STREQUAL "${BUILD}/lib/cmake/QuorlynCap|${BUILD}/include|${BUILD}/${PLUGIN_DIR}")
  message(FATAL_ERROR "the build tree's package: ${found}")
endif()
run("build a program against the build tree" ${CMAKE_COMMAND} --build "${project}/build")
run("the program built against the build tree" ${CMAKE_COMMAND} -E env "WINEPATH=${BUILD}/bin" ${EMULATOR}
    "${project}/build/user${EXE_SUFFIX}")
if(NOT output MATCHES "^width 256\n$")
  message(FATAL_ERROR "the program built against the build tree:\n${output}")
endif()
