# quorlyn-cap end to end on the simulated sensor (devices 0 and 1), and its bad arguments.

# General
tool_case(EXIT 0 MATCH "^quorlyn-cap 5\\.0\\.0\\.1" ARGS --version)
tool_case(EXIT 0 MATCH "Commands:.*check-plugin.*doctor" ARGS --help)
tool_case(EXIT 2 MATCH "usage:" ARGS)
tool_case(EXIT 2 MATCH "unknown command 'frobnicate'" ARGS frobnicate)
foreach(command list info capture watch param check-plugin doctor)
  tool_case(EXIT 0 MATCH "usage: quorlyn-cap ${command}" ARGS ${command} --help)
endforeach()

# list and info
tool_case(EXIT 0 MATCH "devices\nindex +value1 +value2 +text\n +0 +256 +360 +Simulated sensor 256x360\n +1 +640 +480 +Simulated sensor 640x480"
          ARGS list)
tool_case(EXIT 2 MATCH "unexpected argument 'extra'" ARGS list extra)
tool_case(EXIT 0 MATCH "0000: 51 53 49 4d 40 00 00 00 80 02 00 00 e0 01 00 00.*model \"Simulated sensor 640x480\", 640 x 480 pixels, 500 dpi"
          ARGS info 1)
tool_case(EXIT 1 MATCH "no information for device 15" ARGS info 15)
tool_case(EXIT 2 MATCH "info needs a device number" ARGS info)
tool_case(EXIT 2 MATCH "invalid number 'abc' for device" ARGS info abc)
tool_case(EXIT 2 MATCH "device must be 0 to 15, not -1" ARGS info -1)

# capture: files of the right kind and size; quiet when the output is no terminal
tool_case(EXIT 0 MATCH "wrote [^\n]*a\\.png \\(256 x 360\\)" NOMATCH "waiting" PNG <OUT>/a.png 256 360
          ARGS capture -o <OUT>/a.png)
tool_case(EXIT 0 MATCH "b-1\\.png \\(640 x 480\\)" "38.5.2[0-9][0-9]m..48.5.2" "b-2\\.png" PNG <OUT>/b-2.png 640 480
          ARGS capture -d 1 -o <OUT>/b.png --count 2 --preview --timeout 20)
tool_case(EXIT 0 PGM <OUT>/c.PGM 256 360 ARGS capture -d 0 -o <OUT>/c.PGM)
tool_case(EXIT 1 MATCH "cannot open device 9" ARGS capture -d 9 -o <OUT>/none.png)
# The replay device of the build tree has no folder of images, hence no size.
tool_case(EXIT 1 MATCH "device 2 reports no usable image size \\(0 x 0\\)" ARGS capture -d 2 --timeout 1 -o <OUT>/none.png)
tool_case(EXIT 2 MATCH "option -d needs a value" ARGS capture -d)
tool_case(EXIT 2 MATCH "device -d must be 0 to 15, not 16" ARGS capture -d 16)
tool_case(EXIT 2 MATCH "invalid number '0x' for device -d" ARGS capture -d 0x)
tool_case(EXIT 2 MATCH "cannot tell the image type of 'x\\.jpg'" ARGS capture -o x.jpg)
tool_case(EXIT 2 MATCH "--count must be 1 to 100000, not 0" ARGS capture --count 0)
tool_case(EXIT 2 MATCH "--timeout must be 0 to 86400" ARGS capture --timeout -5)
tool_case(EXIT 2 MATCH "unknown option '--bogus'" ARGS capture --bogus)

# watch: the three events of an image in order
tool_case(EXIT 0 MATCH "BEGIN +type 2 +length 0\n[^\n]*IMAGE +type 1 +length 307200\n[^\n]*END +type 3 +length 0"
          ARGS watch -d 1 --count 1 --timeout 20)
tool_case(EXIT 2 MATCH "unknown option '-x'" ARGS watch -x)

# param: pass-through in decimal and hex, and the plug-in's refusals
tool_case(EXIT 0 MATCH "^256\n" ARGS param get -d 0 1)
tool_case(EXIT 0 MATCH "^1\n" ARGS param get -d 0 0x100)
tool_case(EXIT 0 MATCH "4 bytes\n0000: e0 01 00 00\nvalue 480" ARGS param getex -d 1 2)
tool_case(EXIT 0 MATCH "^ok" ARGS param set -d 1 0x101 7)
tool_case(EXIT 0 MATCH "^ok" ARGS param setex -d 0 0x102 "05 00 00 00")
tool_case(EXIT 1 MATCH "result -2 \\(invalid parameter\\)" ARGS param set -d 0 0x101 0)
tool_case(EXIT 1 MATCH "result -2 \\(invalid parameter\\)" ARGS param setex -d 0 0x101 050000)
tool_case(EXIT 1 MATCH "result -2" ARGS param get -d 0 77)
tool_case(EXIT 2 MATCH "not an even number of hex digits" ARGS param setex -d 0 0x102 0500000)
tool_case(EXIT 2 MATCH "not hex bytes" ARGS param setex -d 0 0x102 zz)
tool_case(EXIT 2 MATCH "param get needs CODE" ARGS param get -d 0)
tool_case(EXIT 2 MATCH "param set needs CODE and a value" ARGS param set 1)
tool_case(EXIT 2 MATCH "unknown param action 'frob'" ARGS param frob)
tool_case(EXIT 2 MATCH "invalid number '12ab' for VALUE" ARGS param set 0x101 12ab)

# check-plugin: the bundled plug-ins pass; each broken fixture fails with its fault
tool_case(EXIT 0 MATCH "device 1: image of 307200 bytes stays within 640 x 480.*, 0 failed" ARGS check-plugin <PLUGINS>/simulated<SUFFIX>)
tool_case(EXIT 0 MATCH ", 0 failed" ARGS check-plugin <PLUGINS>/stored-images<SUFFIX>)
tool_case(EXIT 0 MATCH ", 0 failed" ARGS check-plugin <FIXTURES>/broken_none<SUFFIX>)
foreach(row
    "missing_export|missing required entry point sensorGetDevList"
    "unterminated_name|the name has no terminator within 128 bytes"
    "negative_count|negative count \\(-3\\)"
    "negative_dims|device 0: negative dimensions -1 x 100"
    "huge_dims|dimensions 641 x 480 exceed"
    "overrun|image larger than 100 x 100: byte 10000 was written"
    "list_overflow|returned 17, above the 16 entries"
    "list_unterminated|entry 0: text without terminator"
    "open_fails|device 0: sensorOpen failed"
    "no_close|cannot be opened again after a close")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 fault)
  list(GET row 1 message)
  tool_case(EXIT 1 MATCH "FAIL  [^\n]*${message}" ARGS check-plugin <FIXTURES>/broken_${fault}<SUFFIX>)
endforeach()
tool_case(EXIT 2 MATCH "cannot load [^\n]*: not a shared library" ARGS check-plugin ${CASES})
tool_case(EXIT 2 MATCH "cannot load [^\n]*nothing-here" ARGS check-plugin <OUT>/nothing-here<SUFFIX>)
tool_case(EXIT 2 MATCH "check-plugin needs a FILE" ARGS check-plugin)

# doctor on the build tree: the bundled plug-ins are accepted
tool_case(EXIT 0 MATCH "simulated<SUFFIX>: accepted: [^\n]*, 2 devices.*stored-images<SUFFIX>: accepted" ARGS doctor)
