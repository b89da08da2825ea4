# doctor and check-plugin on a copied installation whose plug-in folder holds one file of each kind.
# Extra -D: LIBRARY (the library file), LIBRARY_NAME (the name programs load it by), LIBDIR (bin or lib), FOREIGN (the write_foreign program).
set(root "${OUT}/install")
set(folder "${root}/${LIBDIR}/QuorlynSensors")
file(MAKE_DIRECTORY "${folder}/sub${SUFFIX}")
file(COPY "${TOOL}" DESTINATION "${root}/bin")
file(MAKE_DIRECTORY "${root}/${LIBDIR}")
file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
file(COPY "${PLUGINS}/simulated${SUFFIX}" "${FIXTURES}/broken_missing_export${SUFFIX}" DESTINATION "${folder}")
file(WRITE "${folder}/notalib${SUFFIX}" "plain text\n")
file(WRITE "${folder}/readme.txt" "not a plug-in name\n")
execute_process(COMMAND ${EMULATOR} "${FOREIGN}" "${folder}/other-arch${SUFFIX}" RESULT_VARIABLE code
                OUTPUT_FILE "${OUT}/foreign.txt" ERROR_FILE "${OUT}/foreign.txt")
if(NOT code EQUAL 0)
  message(FATAL_ERROR "write_foreign failed: ${code}")
endif()
get_filename_component(name "${TOOL}" NAME)
set(TOOL "${root}/bin/${name}")
if(SUFFIX STREQUAL ".dll" AND BITS EQUAL 64)
  set(foreign "32-bit \\(x86\\) plug-in: this is the 64-bit library; it belongs in the 32-bit library's QuorlynSensors folder")
elseif(SUFFIX STREQUAL ".dll")
  set(foreign "64-bit \\(x86-64\\) plug-in: this is the 32-bit library; it belongs in the 64-bit library's QuorlynSensors folder")
else()
  set(foreign "32-bit \\(x86\\) plug-in: this is the 64-bit \\(x86-64\\) library; it needs a 64-bit x86-64 build of the plug-in")
endif()

tool_case(EXIT 1 NOMATCH "sub${SUFFIX}"
  MATCH "plug-in folder: [^\n]*QuorlynSensors\n"
        "broken_missing_export${SUFFIX}: not accepted: missing required entry point sensorGetDevList\n"
        "notalib${SUFFIX}: not accepted: not a shared library \\(no ELF or PE header\\)\n"
        "other-arch${SUFFIX}: not accepted: ${foreign}\n"
        "readme.txt: ignored"
        "simulated${SUFFIX}: accepted: [^\n]*, 2 devices\n +0 +256 +360 +Simulated sensor 256x360"
        "1 plug-in accepted, 3 not accepted"
  ARGS doctor)
tool_case(EXIT 2 MATCH "cannot load [^\n]*: ${foreign}" ARGS check-plugin "${folder}/other-arch${SUFFIX}")
tool_case(EXIT 2 MATCH "cannot load [^\n]*: not a shared library \\(no ELF or PE header\\)" ARGS check-plugin "${folder}/notalib${SUFFIX}")
# The library accepts what doctor accepts: the simulated sensor's two devices only.
tool_case(EXIT 0 MATCH "^2 devices\n" ARGS list)

# A second installation whose plug-ins load but report faults: doctor flags them and fails.
set(root "${OUT}/faults")
set(folder "${root}/${LIBDIR}/QuorlynSensors")
file(MAKE_DIRECTORY "${folder}")
file(COPY "${TOOL}" DESTINATION "${root}/bin")
file(MAKE_DIRECTORY "${root}/${LIBDIR}")
file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
file(COPY "${PLUGINS}/simulated${SUFFIX}" "${FIXTURES}/broken_negative_count${SUFFIX}" "${FIXTURES}/broken_list_short${SUFFIX}"
     "${FIXTURES}/broken_init_crash${SUFFIX}" DESTINATION "${folder}")
if(SUFFIX STREQUAL ".dll" AND STDCALL)
  file(COPY "${FIXTURES}/broken_decorated.dll" DESTINATION "${folder}")
  set(decorated "broken_decorated.dll: not accepted: entry points exported with stdcall decoration \\(sensorInit@0, [^\n]*\\): link with a \\.def file or -Wl,--kill-at\n")
  set(summary "4 plug-ins accepted, 1 not accepted, 3 with a fault")
  set(crash "exception 0xc0000005 \\(access violation\\)")
elseif(SUFFIX STREQUAL ".dll")
  set(decorated "")
  set(summary "4 plug-ins accepted, 0 not accepted, 3 with a fault")
  set(crash "exception 0xc0000005 \\(access violation\\)")
else()
  set(decorated "")
  set(summary "4 plug-ins accepted, 0 not accepted, 3 with a fault")
  set(crash "SIGSEGV \\(signal 11[^)]*\\)")
endif()
set(TOOL "${root}/bin/${name}")
tool_case(EXIT 1
  MATCH "broken_init_crash${SUFFIX}: accepted: [^\n]*, 1 device\n[^\n]*Broken fixture device\nbroken_init_crash${SUFFIX}: FAULT: crashed in sensorInit: ${crash}\n +an application that uses the library crashes when it calls sensorInit: remove the file [^\n]*QuorlynSensors[/\\\\]isolated[/\\\\]"
        "broken_list_short${SUFFIX}: accepted: [^\n]*, 1 device\n +FAULT: sensorGetDevList returned 0 entries but sensorGetCount 1 device\n"
        "broken_negative_count${SUFFIX}: accepted: [^\n]*-3 devices\n[^\n]*Broken fixture device\n +FAULT: sensorGetCount returned -3: the library serves none of its devices\n"
        "${decorated}"
        "simulated${SUFFIX}: accepted: [^\n]*, 2 devices\n"
        # No file crashes the library's load: doctor loads it, once the files have been examined.
        "device numbers: -d N follows the plug-in files' names[^\n]*a new file whose name sorts before the others renumbers their devices[^\n]*a device's key [^\n]*does not follow the names[^\n]*\nthe library: loads, 1 device\n${summary}\n$"
  ARGS doctor)
# The same as JSON, for scripts: the crash among the file's faults.
tool_case(EXIT 1
  MATCH "\"file\": \"broken_init_crash${SUFFIX}\",\n +\"accepted\": true,[^}]*\"faults\": .\n +\"crashed in sensorInit: "
        "\"file\": \"broken_negative_count${SUFFIX}\",[^}]*\"count\": -3,"
        "\"numbering\": \"-d N follows the plug-in files' names[^\n]*give -d the key\",\n"
        "\"withFault\": 3\n}\n$"
  ARGS doctor --json)
# list names each plug-in whose count and list disagree, with both numbers; the others not.
tool_case(EXIT 0
  MATCH "warning: the plug-in broken_list_short${SUFFIX} counts 1 device but lists 0: the device numbers after it do not match the list"
        "warning: the plug-in broken_negative_count${SUFFIX} counts -3 devices but lists 1:"
  NOMATCH "plug-in (simulated|broken_init_crash)"
  ARGS list)

# Linux: a plug-in file, or the plug-in folder, that anyone may write is not loaded, and doctor
# says why; a folder that is sticky as well (as /tmp is) is loaded from.
if(NOT SUFFIX STREQUAL ".dll")
  set(root "${OUT}/writable")
  set(folder "${root}/${LIBDIR}/QuorlynSensors")
  file(MAKE_DIRECTORY "${folder}")
  file(COPY "${TOOL}" DESTINATION "${root}/bin")
  file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
  file(COPY "${PLUGINS}/simulated${SUFFIX}" DESTINATION "${folder}")
  file(COPY_FILE "${PLUGINS}/simulated${SUFFIX}" "${folder}/writable${SUFFIX}")
  file(CHMOD "${folder}/writable${SUFFIX}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ WORLD_READ WORLD_WRITE)
  set(TOOL "${root}/bin/${name}")
  tool_case(EXIT 1
    MATCH "writable${SUFFIX}: not accepted: anyone on this machine may write to it \\(mode o\\+w\\)"
          "simulated${SUFFIX}: accepted"
    ARGS doctor)
  tool_case(EXIT 0 MATCH "^2 devices\n" ARGS list)
  file(REMOVE "${folder}/writable${SUFFIX}")
  execute_process(COMMAND chmod 0777 "${folder}")
  tool_case(EXIT 1 MATCH "the plug-in folder: anyone on this machine may write to the plug-in folder" ARGS doctor)
  tool_case(EXIT 0 MATCH "^0 devices\n" ARGS list)
  execute_process(COMMAND chmod 1777 "${folder}")
  tool_case(EXIT 0 MATCH "^2 devices\n" ARGS list)
  execute_process(COMMAND chmod 0755 "${folder}")
endif()

# Windows: a plug-in's own dependencies are looked for in its folder and the system folder only.
# One planted in the current folder, where any program's loader would look by default, is not
# loaded: the plug-in that needs it is refused, by the library and by doctor alike.
if(SUFFIX STREQUAL ".dll")
  set(root "${OUT}/planted")
  set(folder "${root}/${LIBDIR}/QuorlynSensors")
  file(MAKE_DIRECTORY "${folder}")
  file(COPY "${TOOL}" DESTINATION "${root}/bin")
  file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
  file(COPY "${PLUGINS}/simulated${SUFFIX}" "${FIXTURES}/broken_dependent${SUFFIX}" DESTINATION "${folder}")
  get_filename_component(planted_name "${PLANTED}" NAME)
  file(COPY "${PLANTED}" DESTINATION "${CMAKE_CURRENT_BINARY_DIR}")   # the tool's current folder
  set(TOOL "${root}/bin/${name}")
  tool_case(EXIT 0 MATCH "^2 devices\n" ARGS list)
  tool_case(EXIT 1 MATCH "broken_dependent${SUFFIX}: not accepted: does not load" ARGS doctor)
  file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${planted_name}")
endif()

# A plug-in that crashes while the library loads it (in sensorGetName) takes down every program
# that loads the library, before it can do anything. The tool does not link the library: what
# does not need it works, doctor names the file, the call and what to do, and a command that
# needs the library says what happened.
set(root "${OUT}/load-crash")
set(folder "${root}/${LIBDIR}/QuorlynSensors")
file(MAKE_DIRECTORY "${folder}")
file(COPY "${TOOL}" DESTINATION "${root}/bin")
file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
file(COPY "${PLUGINS}/simulated${SUFFIX}" "${FIXTURES}/broken_name_crash${SUFFIX}" DESTINATION "${folder}")
set(TOOL "${root}/bin/${name}")
tool_case(EXIT 0 MATCH "Commands:" ARGS --help)
tool_case(EXIT 0 MATCH "^quorlyn-cap [0-9.]+\n$" ARGS --version)
tool_case(EXIT 0 MATCH "Usage: quorlyn-cap capture" ARGS capture --help)
tool_case(EXIT 0 MATCH "10 passed, 0 failed" ARGS check-plugin "${FIXTURES}/broken_none${SUFFIX}")
tool_case(EXIT 1 MATCH "FAIL  crashed in sensorGetName: ${crash}\ninfo  the library runs this while it loads"
          ARGS check-plugin "${folder}/broken_name_crash${SUFFIX}")
tool_case(EXIT 1
  MATCH "broken_name_crash${SUFFIX}: FAULT: crashed in sensorGetName: ${crash}\n +the library runs this while it loads, so every program that uses the library crashes with it[^\n]*: remove the file from the plug-in folder, or move it to QuorlynSensors[/\\\\]isolated[/\\\\]"
        "simulated${SUFFIX}: accepted: [^\n]*, 2 devices\n"
        "the library: not loaded: its load would crash or hang, with broken_name_crash${SUFFIX}\n2 plug-ins accepted, 0 not accepted, 1 with a fault\n$"
  ARGS doctor)
tool_case(EXIT 1 MATCH "\"file\": \"broken_name_crash${SUFFIX}\",[^}]*\"crashed\": true,\n +\"crashedAtLoad\": true,\n +\"advice\": \"the library runs this while it loads"
                       "\"libraryLoads\": false,"
  ARGS doctor --json)
# The library's own log names the file before the loader runs its code, so a crash at load is not anonymous.
if(SUFFIX STREQUAL ".dll")
  # The loader turns the crash in the library's load notification into a failed load.
  tool_case(EXIT 1 MATCH "info: loading [^\n]*broken_name_crash\\.dll\n.*cannot load the library [^\n]*its load crashed: [^\n]*quorlyn-cap doctor"
            ENV QUORLYNCAP_DEBUG=4 ARGS list)
else()
  tool_case(EXIT crash MATCH "call: [^\n]*broken_name_crash\\.so: calling sensorGetName\nquorlyn-cap: the process crashed while the library loaded its plug-ins[^\n]*\nRun 'quorlyn-cap doctor'"
            ENV QUORLYNCAP_DEBUG=4 ARGS list)
endif()

# A plug-in whose sensorInit never returns: its child is ended after 10 s, and doctor goes on.
set(root "${OUT}/hang")
set(folder "${root}/${LIBDIR}/QuorlynSensors")
file(MAKE_DIRECTORY "${folder}")
file(COPY "${TOOL}" DESTINATION "${root}/bin")
file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
file(COPY "${PLUGINS}/simulated${SUFFIX}" "${FIXTURES}/broken_init_hangs${SUFFIX}" DESTINATION "${folder}")
set(TOOL "${root}/bin/${name}")
tool_case(EXIT 1
  MATCH "broken_init_hangs${SUFFIX}: FAULT: sensorInit has not returned after 10 s: an application that uses the library hangs with it\n +an application that uses the library hangs when it calls sensorInit: remove the file"
        "simulated${SUFFIX}: accepted: [^\n]*, 2 devices\n"
        "the library: loads, 3 devices\n2 plug-ins accepted, 0 not accepted, 1 with a fault\n$"
  ARGS doctor)

# Isolated plug-ins: doctor's notes name each file of isolated/ and how its host fared at the
# init, a crash at load with its call and signal; the application sees the good file's devices,
# the proxy's (isolated) first, by its name.
set(root "${OUT}/isolated")
set(folder "${root}/${LIBDIR}/QuorlynSensors")
file(MAKE_DIRECTORY "${folder}/isolated")
file(COPY "${TOOL}" DESTINATION "${root}/bin")
file(COPY_FILE "${LIBRARY}" "${root}/${LIBDIR}/${LIBRARY_NAME}")
if(SUFFIX STREQUAL ".dll")
  set(host_name quorlyn-sensor-host.exe)
  set(crash "exception 0xc0000005")
else()
  set(host_name quorlyn-sensor-host)
  set(crash "SIGSEGV")
endif()
file(COPY "${PLUGINS}/../${host_name}" DESTINATION "${root}/${LIBDIR}")
file(COPY "${PLUGINS}/simulated${SUFFIX}" "${PLUGINS}/isolated${SUFFIX}" DESTINATION "${folder}")
file(COPY_FILE "${FIXTURES}/isolated_good${SUFFIX}" "${folder}/isolated/a_good${SUFFIX}")
file(COPY_FILE "${FIXTURES}/isolated_crash_load${SUFFIX}" "${folder}/isolated/b_crash${SUFFIX}")
set(TOOL "${root}/bin/${name}")
tool_case(EXIT 0
  MATCH "isolated${SUFFIX}: accepted: \"Isolated plug-ins [^\n]*\n"
        " +note: isolated/a_good${SUFFIX}: \"isolated fixture 0\", 2 devices, in a host of its own\n"
        " +note: isolated/b_crash${SUFFIX}: crashed in sensorGetName: ${crash}\n"
  ARGS doctor)
tool_case(EXIT 0 MATCH "^4 devices\n" ARGS list)
