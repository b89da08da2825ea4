// quorlyn-cap: what the command files share: exit codes, argument reading, OS helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "QuorlynCapTypes.h"
#include "library.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Thrown for a bad argument; main prints it with a hint and exits with kExitUsage.
struct UsageError {
    std::string message;
};

// The arguments after the command's name, parsed by a CLI::App the command describes.
class Args {
public:
    Args(std::string command, std::vector<std::string> args) : command_(std::move(command)), args_(std::move(args)) {}
    const std::string& command() const { return command_; }
    // Parses the arguments with app (named after the command here); false when --help was asked
    // for and the help printed. A UsageError for anything app refuses.
    bool parse(CLI::App& app);
    // A number in decimal or 0x hex within lo..hi; a UsageError naming what otherwise.
    int64_t number(const std::string& what, const std::string& text, int64_t lo, int64_t hi);

private:
    std::string command_;
    std::vector<std::string> args_;
};

// Sets up a command's App: the last of a repeated single option wins, and the command's own
// text (what it does, its exit codes) comes after the list of options.
void setUpApp(CLI::App& app, const std::string& footer);

// Decimal or 0x hex (hex up to 0xFFFFFFFF stands for its 32-bit pattern); false if not a number.
bool parseNumber(const std::string& text, int64_t* out);
// A result code's name as the library gives it, e.g. "SENSOR_ERR_INVALID_PARAM", or "" for a
// value it has no name for (a plug-in's own code). Loads the library.
std::string resultName(int32_t result);
// Bytes as "00 1a ff ...", lines of 16 with offsets.
std::string hexDump(const uint8_t* bytes, std::size_t count);

// ---- The operating system -----------------------------------------------------------------
bool isTerminal(int fd);   // 1 = stdout, 2 = stderr
// The terminal's width and height in characters for fd (1 or 2); false when fd is no terminal.
bool terminalSize(int fd, int* columns, int* rows);
// strerror(code), or the number when the system has no text for it.
std::string systemReason(int code);
void watchInterrupt();   // Ctrl-C from now on sets interrupted()
bool interrupted();
int interruptedExit();   // the shell's code for the signal: 130 for Ctrl-C, 143 for SIGTERM
void sleepMs(unsigned ms);
char pathSeparator();
// Files (not folders) of a folder in name order; false when it cannot be read.
bool listFiles(const std::string& folder, std::vector<std::string>* names);

// Paths are UTF-8 in the tool, as the library has them and as it prints them; on Windows these
// reach the system through its wide calls, so that a folder outside the ANSI code page works.
std::FILE* openFile(const std::string& path, const char* mode);
bool removeFile(const std::string& path);
struct PathStatus {
    bool exists = false;
    bool folder = false;
    unsigned mode = 0;   // POSIX: st_mode; Windows: 0
    int error = 0;       // errno's code when nothing is there or it cannot be examined
};
PathStatus pathStatus(const std::string& path);
#if defined(_WIN32)
std::wstring widened(const std::string& utf8);   // "" for text that is not UTF-8
std::string narrowed(const wchar_t* wide, std::size_t units);
#endif

// This program run again with args as a child process, its stdout read line by line into onLine
// as they come, its stderr the tool's own.
struct ChildResult {
    bool started = false;   // false: the child could not be started (nothing ran)
    bool crashed = false;   // ended by a signal or an exception; crash says which
    std::string crash;      // e.g. "SIGSEGV (signal 11, Segmentation fault)"
    int exitCode = 0;       // when it ended of itself
};
ChildResult runSelf(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine);
// In the child: a crash ends the process at once with its signal or exception code.
void crashQuietly();
// Ends the process at once with code, after flushing stdout: no exit handler and no plug-in's
// unload code runs (another thread may be inside the plug-in for good).
[[noreturn]] void endNow(int code);

// A dynamic library loaded by the tool itself, never through the library.
class Module {
public:
    // alreadyLoaded: only a file the process has loaded already (the library's plug-ins), never
    // loading one anew; not loaded() otherwise.
    explicit Module(const std::string& path, bool alreadyLoaded = false);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    std::string error_;
};

// ---- The device a command works on ---------------------------------------------------------
// The device that -d (or info's N) names: a number 0 to 15, or a device's key (text that does not
// start like a number: a digit or a sign), looked up in a fresh count. UsageError for a number
// out of range or a key no device has; "what" names the option in the message.
int32_t deviceNumber(Args& args, const std::string& what, const std::string& text);

// A --set CODE=VALUE or --set-text CODE=TEXT, applied right after each open.
struct Setting {
    std::string given;   // as on the command line, for messages
    int32_t code = 0;
    std::string name;   // a described parameter's short name, given for code; "" for a number
    bool text = false;
    int32_t value = 0;
    std::string bytes;
};

// The library initialised and one device open; both given back on every way out.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();
    // 0 when open; otherwise the message is printed and the exit code returned.
    int open(int32_t index);
    // Applies settings, then opens the device again and applies them once more: what a device
    // fixes at an open (the stored-images device's size) follows them. 0 or the exit code.
    int apply(int32_t index, const std::vector<Setting>& settings);
    void* handle() const { return handle_; }

private:
    bool initialised_ = false;
    void* handle_ = nullptr;
};

// A parameter's short name as a plug-in describes it: a-z, 0-9 and '-', a letter first.
bool isParameterName(const std::string& text);
// Fills in the code of each named setting and checks each against the device's description:
// its type, and a text's most bytes. 0, or the exit code after the message.
int resolveSettings(void* handle, int32_t index, std::vector<Setting>* settings);
// A command-line value shortened for a message: at most 40 characters, "..." for the rest.
std::string shortened(const std::string& text);

// The image width or height (SENSOR_PARAM_IMAGE_*) as the library reads it at an open: through
// sensorGetParameterEx, which every plug-in answers for them; -1 when the plug-in refuses.
int32_t readDimension(void* handle, int32_t code);
// The device's resolution (SENSOR_PARAM_RESOLUTION_*), or 500 ppi assumed when it gives none.
struct DeviceResolution {
    int32_t x = 500, y = 500;
    bool assumed = true;
};
DeviceResolution readResolution(void* handle);
// "500 ppi", "500 x 1000 ppi", "500 ppi (assumed)".
std::string resolutionText(const DeviceResolution& r);

// A result as "-2 (SENSOR_ERR_INVALID_PARAM)", or "-7" for a plug-in's own code.
std::string describeResult(int32_t result);
// The parameters an open device describes (sensorGetParameterInfo); their number, or the
// library's negative result.
int32_t describeParameters(void* handle, std::vector<SensorParameterInfo>* parameters);
// The described parameter of that short name, or null.
const SensorParameterInfo* findParameter(const std::vector<SensorParameterInfo>& parameters, const std::string& name);
std::string parameterType(int32_t type);   // "integer", "text", "bytes"
std::string codeText(int32_t code);        // "0x0200"
// What a parameter's description lets a set give it, for the message of a refused value:
// "touch-frames must be 1 to 1000", "folder must be at most 259 bytes", "width is read-only".
std::string acceptedText(const SensorParameterInfo& p);
// The same for code as the open device describes it; "" when it describes no such parameter.
std::string acceptedText(void* handle, int32_t code);

// ---- Commands ------------------------------------------------------------------------------
int runList(Args& args);
int runInfo(Args& args);
int runCapture(Args& args);
int runWatch(Args& args);
int runParam(Args& args);
int runParams(Args& args);
int runCheckPlugin(Args& args);
int runDoctor(Args& args);
int runView(Args& args);

// ---- Images --------------------------------------------------------------------------------
// ".png", ".pgm", ".fir" or ".ansi" by the path's suffix (any case); "" for any other.
std::string imageKind(const std::string& path);
// The --format name of a suffix imageKind gives: "png", "pgm", "iso19794-4", "ansi381"; else "".
std::string formatOfKind(const std::string& kind);
// SENSOR_RECORD_* of a --format name; 0 for an image format.
int32_t recordFormat(const std::string& format);
// Writes one image to path, or as PGM to stdout for "-"; a PNG says the resolution (pixels per
// inch, 0: none) in its pHYs chunk. *error names the path and the reason.
bool writeImage(const std::string& path, const uint8_t* pixels, int width, int height, int32_t ppiX, int32_t ppiY,
                std::string* error);
// One image as the bytes of a PNG file into *png, with a pHYs chunk for a resolution above 0;
// false when the writer fails.
bool encodePng(const uint8_t* pixels, int width, int height, std::string* png, int32_t ppiX = 0, int32_t ppiY = 0);
// info's images at pixels as one finger image record (sensorEncodeRecord) to path, or to stdout
// for "-"; *error names the path and the reason.
bool writeRecord(const std::string& path, const SensorRecordInfo& info, const uint8_t* pixels, std::string* error);
// Whether path can be written, found out without leaving a new file behind; as writeImage's error.
bool checkWritable(const std::string& path, std::string* error);
// A grey-scale picture of the image on out, at most columns wide and rows high (rows 0: any):
// in colour with half blocks when colour, else in plain characters.
void printPreview(std::FILE* out, const uint8_t* pixels, int width, int height, int columns, int rows, bool colour);

}   // namespace cli
