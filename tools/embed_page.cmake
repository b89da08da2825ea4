# Writes the viewer's page (-D IN) as a C++ source (-D OUT) defining kViewerPage, zero-terminated.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Made by the build from viewer_page.html.
static const unsigned char kBytes[] = {
${bytes}0};
extern const char* const kViewerPage;
const char* const kViewerPage = reinterpret_cast<const char*>(kBytes);
")
