// quorlyn-cap: what the command files share: exit codes, argument reading, OS helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Thrown for a bad argument; main prints it with a hint and exits with kExitUsage.
struct UsageError {
    std::string message;
};

// The arguments after the command's name, read front to back.
class Args {
public:
    Args(std::string command, std::vector<std::string> args) : command_(std::move(command)), args_(std::move(args)) {}
    const std::string& command() const { return command_; }
    bool done() const { return next_ >= args_.size(); }
    const std::string& peek() const { return args_[next_]; }
    std::string take() { return args_[next_++]; }
    // The value of option name (just taken); a UsageError when there is none.
    std::string value(const std::string& name);
    // A number in decimal or 0x hex within lo..hi; a UsageError naming what otherwise.
    int64_t number(const std::string& what, const std::string& text, int64_t lo, int64_t hi);
    bool wantsHelp() const;

private:
    std::string command_;
    std::vector<std::string> args_;
    std::size_t next_ = 0;
};

// Decimal or 0x hex (hex up to 0xFFFFFFFF stands for its 32-bit pattern); false if not a number.
bool parseNumber(const std::string& text, int64_t* out);
// A library or plug-in result code as a word, e.g. "invalid parameter", or "" if unknown.
std::string resultName(int32_t result);
// Bytes as "00 1a ff ...", lines of 16 with offsets.
std::string hexDump(const uint8_t* bytes, std::size_t count);

// ---- The operating system -----------------------------------------------------------------
bool isTerminal(int fd);          // 1 = stdout, 2 = stderr
void watchInterrupt();            // Ctrl-C from now on sets interrupted()
bool interrupted();
void sleepMs(unsigned ms);
std::string libraryPath();        // the loaded library's file, or "" when unknown
char pathSeparator();
// Files (not folders) of a folder in name order; false when it cannot be read.
bool listFiles(const std::string& folder, std::vector<std::string>* names);

// A dynamic library loaded by the tool itself, never through the library.
class Module {
public:
    explicit Module(const std::string& path);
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

// ---- Commands ------------------------------------------------------------------------------
int runList(Args& args);
int runInfo(Args& args);
int runCapture(Args& args);
int runWatch(Args& args);
int runParam(Args& args);
int runCheckPlugin(Args& args);
int runDoctor(Args& args);

// ---- Images --------------------------------------------------------------------------------
// ".png" or ".pgm" by the path's suffix (any case); "" for any other.
std::string imageKind(const std::string& path);
bool writeImage(const std::string& path, const uint8_t* pixels, int width, int height, std::string* error);
// A small grey-scale picture of the image in the terminal, in columns characters.
void printPreview(const uint8_t* pixels, int width, int height, int columns);

}  // namespace cli
