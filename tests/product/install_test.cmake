# Installs the build into a scratch prefix, then builds and runs the C example against it: through
# find_package, and through pkg-config with an rpath and with LD_LIBRARY_PATH; then the Python package.
# -D: BUILD (the build tree), SOURCE (the source tree), OUT (a scratch folder), CC (a C compiler),
# PYTHON (an interpreter with numpy, optional), PYTHON_DIR (the package's folder in the prefix) and
# DOTNET_HELPER (the .NET tests' helper program, optional: the installed assembly is run with it).
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE "${OUT}")
set(prefix "${OUT}/prefix")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${what} failed (${code}):\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# The example writes <prefix>-1.pgm; the simulated sensor's device 0 makes it 256 x 360.
function(check_shot what file)
  file(STRINGS "${file}" header LIMIT_COUNT 3)
  list(JOIN header " " header)
  if(NOT header MATCHES "^P5 256 360 255")
    message(FATAL_ERROR "${what}: ${file} is no 256 x 360 PGM (header '${header}')")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}")
foreach(f include/QuorlynCap.h include/QuorlynSensorPlugin.h include/QuorlynCap/simulated_sensor.h
          include/QuorlynCap/stored_images_sensor.h lib/libQuorlynCap.so
          lib/QuorlynSensors/simulated.so lib/QuorlynSensors/stored-images.so lib/QuorlynSensors/isolated.so
          lib/quorlyn-sensor-host bin/quorlyn-cap
          lib/cmake/QuorlynCap/QuorlynCapConfig.cmake lib/cmake/QuorlynCap/QuorlynCapPlugin.cmake
          lib/pkgconfig/QuorlynCap.pc share/man/man1/quorlyn-cap.1 share/man/man3/QuorlynCap.3)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB generic_headers RELATIVE "${prefix}/include" "${prefix}/include/*_sensor.h")
if(generic_headers)
  message(FATAL_ERROR "plug-in headers in include/ itself, not include/QuorlynCap/: ${generic_headers}")
endif()
run("the installed tool" "${prefix}/bin/quorlyn-cap" list)
if(NOT output MATCHES "Simulated sensor 256x360")
  message(FATAL_ERROR "the installed tool finds no simulated sensor:\n${output}")
endif()

# find_package
# A sanitized library needs its sanitizer's runtime in the program that loads it.
set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags "-fsanitize=${SANITIZE}")
endif()
run("configure the examples" ${CMAKE_COMMAND} -S "${SOURCE}/examples" -B "${OUT}/examples"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${sanitize_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
run("build the examples" ${CMAKE_COMMAND} --build "${OUT}/examples")
run("the example (find_package)" "${OUT}/examples/capture_one" --count 1 -o "${OUT}/package")
check_shot("find_package" "${OUT}/package-1.pgm")

# pkg-config
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run("pkg-config" ${PKG_CONFIG} --cflags --libs QuorlynCap)
separate_arguments(flags UNIX_COMMAND "${output}")
run("compile with pkg-config's flags" ${CC} -std=c11 ${sanitize_flags} "${SOURCE}/examples/capture_one.c" ${flags}
    "-Wl,-rpath,${prefix}/lib" -o "${OUT}/capture_one_pc")
run("the example (pkg-config)" "${OUT}/capture_one_pc" --count 1 -o "${OUT}/pkgconfig")
check_shot("pkg-config" "${OUT}/pkgconfig-1.pgm")

# pkg-config without an rpath: the program finds the library through LD_LIBRARY_PATH.
run("compile with pkg-config's flags, no rpath" ${CC} -std=c11 ${sanitize_flags} "${SOURCE}/examples/capture_one.c"
    ${flags} -o "${OUT}/capture_one_env")
run("the example (LD_LIBRARY_PATH)" ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/lib"
    "${OUT}/capture_one_env" --count 1 -o "${OUT}/environment")
check_shot("LD_LIBRARY_PATH" "${OUT}/environment-1.pgm")

# The Python package finds the library it was installed with, whatever the environment says.
if(PYTHON)
  if(NOT EXISTS "${prefix}/${PYTHON_DIR}/quorlyncap/_location.py")
    message(FATAL_ERROR "not installed: ${PYTHON_DIR}/quorlyncap")
  endif()
  set(ENV{PYTHONPATH} "${prefix}/${PYTHON_DIR}")
  set(ENV{QUORLYNCAP_LIBRARY} "${OUT}/no-such-library.so")
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  run("the installed Python package" ${PYTHON} -m quorlyncap capture -d 1 -o "${OUT}/python.png")
  run("the installed Python package's library" ${PYTHON} -c "print(__import__('quorlyncap').Library().path)")
  file(REAL_PATH "${prefix}/lib/libQuorlynCap.so" expected)
  string(STRIP "${output}" used_text)
  file(REAL_PATH "${used_text}" used)
  if(NOT used STREQUAL expected)
    message(FATAL_ERROR "the installed Python package uses ${used_text}, not ${expected}")
  endif()
endif()

# The .NET assembly beside the installed library, loaded by Mono from there, takes images.
if(DOTNET_HELPER AND EXISTS "${DOTNET_HELPER}")
  if(NOT EXISTS "${prefix}/lib/Vessmar.QuorlynCap.dll" OR NOT EXISTS "${prefix}/lib/Vessmar.QuorlynCap.xml")
    message(FATAL_ERROR "not installed: lib/Vessmar.QuorlynCap.dll and its xml")
  endif()
  run("the installed .NET assembly" ${CMAKE_COMMAND} -E env "MONO_PATH=${prefix}/lib" mono "${DOTNET_HELPER}" no-dispose)
  if(NOT output MATCHES "exiting with devices open")
    message(FATAL_ERROR "the installed .NET assembly took no image:\n${output}")
  endif()
endif()
