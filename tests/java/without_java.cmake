# The library configured and built with QCAP_BUILD_JAVA=OFF: no JDK is looked for, and the library
# it makes holds no Java natives. -D: SOURCE (the source tree), OUT (a scratch build folder),
# GENERATOR, TOOLCHAIN (the toolchain file, or empty) and BUILD_TYPE of the tree the test belongs to.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE "${OUT}")

set(toolchain "")
if(TOOLCHAIN)
  set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${OUT}" -G "${GENERATOR}" ${toolchain}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DQCAP_BUILD_JAVA=OFF -DQCAP_BUILD_TESTS=OFF -DQCAP_BUILD_TOOLS=OFF
    -DQCAP_BUILD_DOTNET=OFF -DQCAP_BUILD_BENCH=OFF
  COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS "${OUT}/CMakeCache.txt" lookups REGEX "^(QCAP_JNI_INCLUDE_DIR|Java_[A-Z_]+):")
if(lookups)
  message(FATAL_ERROR "a JDK was looked for with the Java part off:\n${lookups}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${OUT}" --target QuorlynCap --parallel 2 COMMAND_ERROR_IS_FATAL ANY)

file(GLOB library "${OUT}/bin/QuorlynCap.dll" "${OUT}/lib/libQuorlynCap.so")
if(NOT library)
  message(FATAL_ERROR "no library was built in ${OUT}")
endif()
file(STRINGS "${library}" natives REGEX "Java_com_vessmar")
if(natives)
  message(FATAL_ERROR "${library} holds Java natives with the Java part off:\n${natives}")
endif()
file(STRINGS "${library}" functions REGEX "sensorGetParameterInfo")
if(NOT functions)
  message(FATAL_ERROR "${library} holds no sensorGetParameterInfo: the check reads nothing")
endif()
message(STATUS "${library}: built without a JDK, no Java natives")
