# quorlyn-cap end to end on the simulated sensor (devices 0 and 1) and the stored-images device
# (2), and its bad inputs. Extra -D: VERSION (the project's).
string(ASCII 27 escape)
file(WRITE "${OUT}/images/a.pgm" "P5\n4 2\n255\nABCDEFGH")   # 4 x 2 pixels, no zero byte
# Three images of one size, and files that do not read: one of each reason.
file(WRITE "${OUT}/three/a.pgm" "P5\n4 2\n255\nAAAAAAAA")
file(WRITE "${OUT}/three/b.pgm" "P5\n4 2\n255\nBBBBBBBB")
file(WRITE "${OUT}/three/c.pgm" "P5\n4 2\n255\nCCCCCCCC")
file(WRITE "${OUT}/unreadable/cut.pgm" "P5\n4 2\n255\nAB")
file(WRITE "${OUT}/unreadable/text.png" "not a picture\n")
file(WRITE "${OUT}/unreadable/huge.pgm" "P5\n1000 1000\n255\n")
file(MAKE_DIRECTORY "${OUT}/no-images")
file(REMOVE_RECURSE "${OUT}/rec" "${OUT}/views" "${OUT}/phys")
file(MAKE_DIRECTORY "${OUT}/rec" "${OUT}/views" "${OUT}/phys")
string(REPEAT "a" 300 long_text)
file(MAKE_DIRECTORY "${OUT}/folder.png")
file(WRITE "${OUT}/empty${SUFFIX}" "")

# General
string(REPLACE "." "\\." version_pattern "${VERSION}")
tool_case(EXIT 0 MATCH "^quorlyn-cap ${version_pattern}" ARGS --version)
tool_case(EXIT 0 MATCH "Commands:.*check-plugin.*doctor" ARGS --help)
tool_case(EXIT 2 MATCH "not expected: --frob" ARGS --frob list)
tool_case(EXIT 2 MATCH "usage:" ARGS)
tool_case(EXIT 2 MATCH "unknown command 'frobnicate'" ARGS frobnicate)
foreach(command list info capture watch param params check-plugin doctor view)
  tool_case(EXIT 0 MATCH "Usage: quorlyn-cap ${command}.*Exit codes: 0" ARGS ${command} --help)
endforeach()

# list and info
# The stored-images device names its folder without the ".." of the tool's run path.
tool_case(EXIT 0 MATCH "devices\nindex +value1 +value2 +text +\\[key\\]\n +0 +256 +360 +Simulated sensor 256x360 +\\[sim-256x360\\]\n +1 +640 +480 +Simulated sensor 640x480 +\\[sim-640x480\\]"
          NOMATCH "[/\\]\\.\\.[/\\]" ARGS list)
tool_case(EXIT 2 MATCH "not expected: extra" ARGS list extra)
tool_case(EXIT 0 MATCH "^device 1: simulated sensor\nmodel +Simulated sensor 640x480\nsize +640 x 480 pixels\ndpi +500\nkey +sim-640x480\n$"
          ARGS info 1)
tool_case(EXIT 0 MATCH "^device 2: stored images\nfolder +[^\n]*QuorlynSensors[/\\]replay \\(missing\\)\nfiles +0 [^\n]*\nsize +0 x 0 pixels"
          NOMATCH "0000:|[/\\]\\.\\.[/\\]" ARGS info 2)
tool_case(EXIT 1 MATCH "no information for device 15" ARGS info 15)
# --json: stable keys for scripts
tool_case(EXIT 0 MATCH "^{\n +\"count\": 3,\n +\"devices\": .\n +{\n +\"index\": 0,\n +\"value1\": 256,\n +\"value2\": 360,\n +\"text\": \"Simulated sensor 256x360\",\n +\"key\": \"sim-256x360\"\n +},"
          ARGS list --json)
tool_case(EXIT 0 MATCH "^{\n +\"device\": 1,\n +\"kind\": \"simulated\",\n +\"model\": \"Simulated sensor 640x480\",\n +\"width\": 640,\n +\"height\": 480,\n +\"dpi\": 500,\n +\"key\": \"sim-640x480\"\n}\n$"
          ARGS info 1 --json)
tool_case(EXIT 0 MATCH "\"kind\": \"stored-images\",\n +\"folder\": \"[^\n]*replay\",\n +\"folderExists\": false,\n +\"files\": 0,"
          ARGS info --json 2)
tool_case(EXIT 2 MATCH "N is required" ARGS info)
tool_case(EXIT 2 MATCH "no device has the key 'abc' for device" ARGS info abc)
tool_case(EXIT 0 MATCH "wrote [^\n]*k\\.pgm \\(640 x 480\\)" ARGS capture -d sim-640x480 -o <OUT>/k.pgm)
tool_case(EXIT 2 MATCH "device must be 0 to 15, not -1" ARGS info -1)
# Every command that takes -d takes a key, through the one look-up.
tool_case(EXIT 0 MATCH "^{\n +\"device\": 1,\n +\"parameters\": " ARGS params -d sim-640x480 --json)
tool_case(EXIT 0 MATCH "^640\n$" ARGS param get -d sim-640x480 0x0001)
foreach(command "params" "param;get" "view" "watch")
  tool_case(EXIT 2 MATCH "no device has the key 'abc' for device" ARGS ${command} -d abc)
endforeach()

# capture: files of the right kind and size; quiet when the output is no terminal
tool_case(EXIT 0 MATCH "wrote [^\n]*a\\.png \\(256 x 360\\)" NOMATCH "waiting" PNG <OUT>/a.png 256 360
          ARGS capture -o <OUT>/a.png)
# GNU habits: a value glued to its option or after '=', and flags bundled with an option.
# The preview into a file: plain characters, 64 wide.
tool_case(EXIT 0 MATCH "b-1\\.png \\(640 x 480\\) at 500 ppi\n([-@%#*+=:. ]+\n)+wrote [^\n]*b-2\\.png" NOMATCH "${escape}"
          PNG <OUT>/b-2.png 640 480 ARGS capture -d1 -o <OUT>/b.png --count=2 -pt20)
# The image to stdout, the messages to stderr.
tool_case(EXIT 0 MATCH "^P5\n256 360\n255\n" "wrote an image to stdout \\(256 x 360\\)" ARGS capture -o -)
tool_case(EXIT 0 PGM <OUT>/c.PGM 256 360 ARGS capture -d 0 -o <OUT>/c.PGM)
tool_case(EXIT 1 MATCH "cannot open device 9" ARGS capture -d 9 -o <OUT>/none.png)
# The stored-images device of the build tree has no folder of images, hence no size; the tool
# opens it again after its settings, and it takes the size of the folder given.
tool_case(EXIT 1 MATCH "device 2 reports no usable image size \\(0 x 0\\)" ARGS capture -d 2 --timeout 1 -o <OUT>/none.png)
tool_case(EXIT 0 MATCH "wrote [^\n]*r\\.pgm \\(4 x 2\\)" PGM <OUT>/r.pgm 4 2
          ARGS capture -d 2 --set-text=0x200=<OUT>/images --set 0x204=0 -o <OUT>/r.pgm)
# A refused value names the parameter and what its description allows.
tool_case(EXIT 1 MATCH "--set 0x101=0 on device 0: result -2 \\(SENSOR_ERR_INVALID_PARAM\\): touch-frames must be 1 to 1000\n"
          ARGS capture --set 0x101=0 -o <OUT>/s.png)
tool_case(EXIT 0 MATCH "IMAGE +type 1 +length 8\n" ARGS watch -d 2 --set-text 0x200=<OUT>/images -n 1 -t 20)

# Bad inputs: each with its message and exit status. An unwritable output fails before the
# device is opened (device 2 would fail for its size otherwise), naming the path and the reason.
foreach(row
    "1|cannot write [^\n]*no-such-folder/a\\.png: No such file or directory|capture;-d;2;-o;<OUT>/no-such-folder/a.png"
    "1|cannot write [^\n]*folder\\.png: it is a folder \\(give a file in it, e\\.g\\. [^\n]*folder\\.png[/\\]fingerprint\\.png\\)\n|capture;-d;2;-o;<OUT>/folder.png"
    "1|cannot write [^\n]*no-images: it is a folder \\(give a file in it|capture;-d;2;-o;<OUT>/no-images"
    "2|--device: 1 required N missing|capture;-d"
    "2|device -d must be 0 to 15, not 16|capture;-d;16"
    "2|invalid number '0x' for device -d|capture;-d;0x"
    "2|cannot tell the image type of 'x\\.jpg'|capture;-o;x.jpg"
    "2|--count must be 1 to 100000, not 0|capture;--count;0"
    "2|invalid number 'abc' for --count|capture;--count=abc"
    "2|--timeout must be 0 to 86400, not -5|capture;--timeout;-5"
    "2|not expected: --bogus|capture;--bogus"
    "2|--set needs CODE=VALUE, not '5'|capture;--set;5"
    "2|invalid number '0y' for the CODE of --set|capture;--set;0y=1"
    "2|invalid number '1o' for the VALUE of --set|watch;--set;0x101=1o"
    "2|--set-text needs CODE=TEXT|watch;--set-text;0x200"
    "2|--count must be 1 to 100000, not 0|watch;--count=0"
    "2|not expected: -x|watch;-x"
    "2|check-plugin: FILE is required|check-plugin"
    "2|not expected: two|check-plugin;one;two"
    "2|--timeout must be 1 to 600, not 0|check-plugin;--timeout;0;x.so")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 code)
  list(GET row 1 message)
  list(SUBLIST row 2 -1 args)
  tool_case(EXIT ${code} MATCH "${message}" NOMATCH "reports no usable" ARGS ${args})
endforeach()

# What a new user trips on: each case says what happened and what to do.
foreach(row
    # One image per touch, by the short name the device describes: a, b, c and not a, a, b.
    "0|wrote [^\n]*t-1\\.pgm.*t-2\\.pgm.*t-3\\.pgm|capture;-d;2;--set-text;folder=<OUT>/three;--set;touch-frames=1;-n;3;-o;<OUT>/t.pgm"
    "1|the folder [^\n]*nowhere does not exist|capture;-d;2;--set-text;folder=<OUT>/nowhere;-o;<OUT>/n.png"
    "1|the folder [^\n]*no-images holds no \\*\\.png, \\*\\.pgm, \\*\\.fir or \\*\\.ansi file|capture;-d;2;--set-text;folder=<OUT>/no-images;-o;<OUT>/n.png"
    "1|no image in the folder [^\n]*unreadable reads \\(QUORLYNCAP_DEBUG=3|capture;-d;2;--set-text;folder=<OUT>/unreadable;-o;<OUT>/n.png"
    "2|300 bytes, above the 259 bytes that parameter 0x0200 \"folder\" of device 2 takes|param;setex;-d;2;0x200;text:${long_text}"
    "2|device 0 has no parameter 'frob' \\(see 'quorlyn-cap params -d 0'\\)|capture;--set;frob=1;-o;<OUT>/n.png"
    "2|--set folder=1: parameter 0x0200 \"folder\" is text or bytes: give it with --set-text|watch;-d;2;--set;folder=1"
    "2|param get takes CODE only, not 'extra'|param;get;0x101;extra"
    "1|param get 0x004d on device 0: result -2|param;get;-d;0;77"
    "0|^3\n|param;get;-d;0;touch-frames"
    "1|no image from device 2 within 1 s|watch;-d;2;-t;1"
    "1|cannot open device 9 \\(3 devices present\\): see 'quorlyn-cap list'|watch;-d;9"
    "1|1 of 50 images from device 2 within 2 s|watch;-d;2;--set-text;folder=<OUT>/images;--set;touch-frames=1;--set;pause-frames=1000;-n;50;-t;2")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 code)
  list(GET row 1 message)
  list(SUBLIST row 2 -1 args)
  tool_case(EXIT ${code} MATCH "${message}" ARGS ${args})
endforeach()
tool_case(EXIT 0 PGM <OUT>/t-3.pgm 4 2 ARGS capture -d 2 --set-text folder=<OUT>/three --set touch-frames=1 -n 3 -o <OUT>/t.pgm)

# Finger image records and PNG files out, served back by the stored-images device with their
# resolution (its own, not assumed) and written again byte for byte alike.
tool_case(EXIT 0 MATCH "wrote [^\n]*rec/a\\.fir \\(256 x 360\\) at 500 ppi\n" ARGS capture -o <OUT>/rec/a.fir --finger 3)
tool_case(EXIT 0 MATCH "wrote [^\n]*back\\.fir \\(256 x 360\\) at 500 ppi\n"
          ARGS capture -d 2 --set-text folder=<OUT>/rec --finger 3 -o <OUT>/back.fir)
tool_case(EXIT 0 MATCH "took view 1 of 2\nwrote [^\n]*views/a\\.ansi \\(640 x 480\\) at 500 ppi, 2 views of one finger"
          ARGS capture -d 1 --set touch-frames=1 --set pause-frames=0 -n 2 --one-record -o <OUT>/views/a.ansi)
tool_case(EXIT 0 MATCH "wrote [^\n]*back\\.ansi \\(640 x 480\\) at 500 ppi, 2 views"
          ARGS capture -d 2 --set-text folder=<OUT>/views --set touch-frames=1 --set pause-frames=0 -n 2 --one-record
               --format ansi381 -o <OUT>/back.ansi)
foreach(pair "rec/a.fir|back.fir" "views/a.ansi|back.ansi")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 first)
  list(GET pair 1 second)
  file(SHA256 "${OUT}/${first}" a)
  file(SHA256 "${OUT}/${second}" b)
  if(NOT a STREQUAL b)
    fail("${second}, written from the stored-images device, differs from ${first}")
  endif()
endforeach()
tool_case(EXIT 0 PNG <OUT>/phys/a.png 256 360 ARGS capture -o <OUT>/phys/a.png)
tool_case(EXIT 0 MATCH "at 500 ppi\n" ARGS capture -d 2 --set-text folder=<OUT>/phys -o <OUT>/phys-back.pgm)
tool_case(EXIT 0 MATCH "at 500 ppi \\(assumed\\)\n" ARGS capture -d 2 --set-text folder=<OUT>/three -o <OUT>/assumed.pgm)
foreach(row
    "2|--one-record needs a record format \\(iso19794-4 or ansi381\\), not png|capture;--one-record;-o;x.png"
    "2|--one-record holds 1 to 255 views, not 256|capture;--one-record;-n;256;-o;x.fir"
    "2|--finger must be 0 to 10, not 11|capture;--finger;11;-o;x.fir"
    "2|--finger goes into a record|capture;--finger;2;-o;x.pgm"
    "2|--format: .*bmp|capture;--format;bmp;-o;x.png"
    "2|-o - writes PGM or a record, not PNG|capture;--format;png;-o;-")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 code)
  list(GET row 1 message)
  list(SUBLIST row 2 -1 args)
  tool_case(EXIT ${code} MATCH "${message}" ARGS ${args})
endforeach()

# watch: the three events of an image in order
tool_case(EXIT 0 MATCH "BEGIN +type 2 +length 0\n[^\n]*IMAGE +type 1 +length 307200\n[^\n]*END +type 3 +length 0"
          ARGS watch -d 1 --count 1 --timeout 20)

# param: pass-through in decimal and hex, and the plug-in's refusals
tool_case(EXIT 0 MATCH "^256\n" ARGS param get -d 0 1)
tool_case(EXIT 0 MATCH "^1\n" ARGS param get -d0 -- 0x100)
tool_case(EXIT 0 MATCH "^[^\n]*QuorlynSensors[/\\]replay\n$" ARGS param getex -d 2 0x200)
tool_case(EXIT 0 MATCH "4 bytes\n0000: e0 01 00 00\nvalue 480" ARGS param getex -d 1 2)
tool_case(EXIT 0 MATCH "^ok" ARGS param set -d 1 0x101 7)
tool_case(EXIT 0 MATCH "^ok" ARGS param setex -d 0 0x102 "05 00 00 00")
tool_case(EXIT 1 MATCH "result -2 \\(SENSOR_ERR_INVALID_PARAM\\): touch-frames must be 1 to 1000\n" ARGS param set -d 0 0x101 0)
tool_case(EXIT 1 MATCH "result -2 \\(SENSOR_ERR_INVALID_PARAM\\): touch-frames must be 1 to 1000\n" ARGS param setex -d 0 0x101 050000)
tool_case(EXIT 1 MATCH "param set 0x0001 on device 0: result -2 \\(SENSOR_ERR_INVALID_PARAM\\): width is read-only\n"
          ARGS param set -d 0 width 5)
tool_case(EXIT 1 MATCH "on device 0: result -2 \\(SENSOR_ERR_INVALID_PARAM\\)\n" ARGS param get -d 0 77)
tool_case(EXIT 2 MATCH "not an even number of hex digits" ARGS param setex -d 0 0x102 0500000)
tool_case(EXIT 2 MATCH "not hex bytes" ARGS param setex -d 0 0x102 zz)
tool_case(EXIT 2 MATCH "param get needs CODE" ARGS param get -d 0)
tool_case(EXIT 2 MATCH "param set needs CODE and a value" ARGS param set 1)
tool_case(EXIT 2 MATCH "unknown param action 'frob'" ARGS param frob)
tool_case(EXIT 2 MATCH "ACTION is required" ARGS param)
tool_case(EXIT 2 MATCH "invalid number '12ab' for VALUE" ARGS param set 0x101 12ab)

# params: the table, and the same as JSON
tool_case(EXIT 0 MATCH "^device 0: 9 parameters\ncode +name +type +access +range +default +unit +description\n"
          "0x0101 +touch-frames +integer +read/set +1 to 1000 +3 +captures +captures a finger stays placed"
          "0x0001 +width +integer +read +256 +256 +pixels"
          "0x0010 +resolution-x +integer +read +500 +500 +ppi" "0x0012 +resolution-source +integer +read +1 +1" ARGS params)
tool_case(EXIT 0 MATCH "0x0200 +folder +text +read/set +up to 259 bytes +replay \\(in the plug-in folder\\)" ARGS params -d 2)
tool_case(EXIT 0 MATCH "^{\n +\"device\": 2,\n +\"parameters\": .\n"
          "\"code\": 512,\n +\"name\": \"folder\",\n +\"type\": \"text\",\n +\"readOnly\": false,\n +\"maxLength\": 259,"
          "\"code\": 515,\n +\"name\": \"touch-frames\",\n +\"type\": \"integer\",\n +\"readOnly\": false,\n +\"minimum\": 1,\n +\"maximum\": 1000,\n +\"default\": 2,"
          ARGS params -d 2 --json)
tool_case(EXIT 1 MATCH "cannot open device 9" ARGS params -d 9)
tool_case(EXIT 2 MATCH "not expected: extra" ARGS params extra)

# check-plugin: the bundled plug-ins pass; each broken fixture fails with its fault
tool_case(EXIT 0 MATCH "device 1: image of 307200 bytes stays within 640 x 480.*, 0 failed" ARGS check-plugin <PLUGINS>/simulated<SUFFIX>)
tool_case(EXIT 0 MATCH "device 1: notifies, and the capture after it delivers an image.*, 0 failed"
          ARGS check-plugin <PLUGINS>/simulated<SUFFIX>)
# Its default folder is missing in the build tree: the skips name the folder, not a finger.
tool_case(EXIT 0 MATCH "device 0: describes 10 parameters, each read, set and refused as described.*, 0 failed"
          "SKIP  device 0: no image within 1 s: the folder [^\n]*QuorlynSensors[/\\]replay does not exist: image bounds not tested"
          "SKIP  device 0: attached, but no notification within 1 s: the folder [^\n]*replay does not exist"
          NOMATCH "no finger" ARGS check-plugin -t 1 <PLUGINS>/stored-images<SUFFIX>)
tool_case(EXIT 0 MATCH ", 0 failed" ARGS check-plugin <FIXTURES>/broken_none<SUFFIX>)
foreach(row
    "missing_export|missing required entry point sensorGetDevList"
    "unterminated_name|the name has no terminator within 128 bytes"
    "negative_count|negative count \\(-3\\)"
    "negative_dims|device 0: negative dimensions -1 x 100"
    "huge_dims|dimensions 641 x 480 exceed"
    "overrun|image larger than 100 x 100: byte 10000 was written"
    "list_overflow|returned 17, above the 16 entries"
    "list_short|sensorGetDevList returned 0 entries but sensorGetCount 1"
    "list_unterminated|entry 0: text without terminator"
    "open_fails|device 0: sensorOpen failed"
    "no_close|cannot be opened again after a close"
    "notify_late|device 0: notify called after the detach had returned \\(1\\)"
    "describe_range|device 0: parameter 0x0100 \"level\": 11, outside the described range, was accepted"
    "describe_unreadable|device 0: parameter 0x0100 \"level\": sensorGetParameter gave -2, outside the described 0 to 10"
    "describe_bad_name|device 0: parameter at position 1: name \"Image Height\" has characters other than"
    # Calls that wait (1 s, 400 ms) hold the device's lock past the library's capture period.
    "slow_capture|sensorCapture took [0-9]+ ms, above the library's 200 ms capture period: [^\n]*Return at once [^\n]*sensorSetNotify, or move the file to QuorlynSensors[/\\]isolated"
    # A close that never returns ends the checks after 10 s, with what the library would do.
    "close_hangs|sensorClose has not returned after 10 s: the library holds a lock for as long as a plug-in call runs[^\n]*isolated"
    "slow_parameter|sensorGetParameter took [0-9]+ ms, above the library's 200 ms capture period: [^\n]*thread of its own, or move the file to QuorlynSensors[/\\]isolated")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 fault)
  list(GET row 1 message)
  tool_case(EXIT 1 MATCH "FAIL  [^\n]*${message}" ARGS check-plugin <FIXTURES>/broken_${fault}<SUFFIX>)
endforeach()
# A plug-in that crashes takes the child process down, not the tool: the call it crashed in.
if(SUFFIX STREQUAL ".dll")
  set(crash "exception 0xc0000005 \\(access violation\\)")
else()
  set(crash "SIGSEGV \\(signal 11[^)]*\\)")
endif()
tool_case(EXIT 1 MATCH "PASS  name \"Broken fixture\"\n[^\n]*\nFAIL  crashed in sensorInit: ${crash}\n2 passed, 1 failed\n"
          ARGS check-plugin <FIXTURES>/broken_init_crash<SUFFIX>)
if(STDCALL)
  # Entry points in cdecl: each call with arguments leaves them on the stack; every one is named,
  # the first with the fix, and the checks go on (the stack pointer is restored after each call).
  tool_case(EXIT 1
    MATCH "FAIL  sensorGetName: calling-convention mismatch: the stack pointer stood 4 bytes low after the call \\(the entry point left its arguments on the stack: it is cdecl, not stdcall\\)\\. [^\n]*Define every entry point with QCAP_CALL[^\n]*SENSOR_PLUGIN_PROTOTYPES;"
          "FAIL  sensorCapture: calling-convention mismatch: the stack pointer stood 12 bytes low"
          "PASS  sensorInit after sensorFree returned 0\n[0-9]+ passed, [0-9]+ failed\n$"
    ARGS check-plugin <FIXTURES>/broken_convention.dll)
  tool_case(EXIT 1 MATCH "FAIL  entry points exported with stdcall decoration \\(sensorInit@0, sensorFree@0, [^\n]*\\): link with a \\.def file or -Wl,--kill-at"
            ARGS check-plugin <FIXTURES>/broken_decorated.dll)
endif()
if(SUFFIX STREQUAL ".dll")
  set(program "a PE program, not a DLL")
else()
  set(program "an ELF program")
endif()
# Files that are no plug-in: what is wrong with each
foreach(row
    "<OUT>/nothing-here<SUFFIX>|no such file"
    "<OUT>|a folder, not a plug-in file"
    "<OUT>/empty<SUFFIX>|not a shared library \\(an empty file\\)"
    "${CASES}|not a shared library \\(no ELF or PE header\\)"
    "${TOOL}|not a shared library \\(${program}\\)")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 file)
  list(GET row 1 message)
  tool_case(EXIT 2 MATCH "^quorlyn-cap: cannot load [^\n]*: ${message}\n$" ARGS check-plugin ${file})
endforeach()

# doctor on the build tree: the bundled plug-ins are accepted
tool_case(EXIT 0 MATCH "simulated<SUFFIX>: accepted: [^\n]*, 2 devices.*stored-images<SUFFIX>: accepted" ARGS doctor)
