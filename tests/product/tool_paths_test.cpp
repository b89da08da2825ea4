// The tool installed in a folder whose name lies outside the ANSI code page (a Windows user's
// "C:\指紋\"): the library finds its plug-ins there, the tool shows the paths as they are named
// (UTF-8) and takes such paths as arguments, and the stored-images plug-in serves its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/instance.h"

namespace fs = std::filesystem;

namespace {

const std::string kFingerprints = "\u6307\u7d0b";   // 指紋

#if defined(_WIN32)
int processId() { return static_cast<int>(GetCurrentProcessId()); }
#else
int processId() { return static_cast<int>(getpid()); }
#endif

// Runs the tool with arguments (UTF-8), its stdout and stderr together into *output; the exit code.
int runTool(const fs::path& tool, const std::vector<std::string>& arguments, std::string* output) {
    const fs::path out = fs::temp_directory_path() / ("qcap-tool-paths-" + std::to_string(processId()) + ".txt");
#if defined(_WIN32)
    std::wstring line = L"\"" + tool.wstring() + L"\"";
    for (const std::string& argument : arguments) line += L" \"" + fs::u8path(argument).wstring() + L"\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = start.hStdError = file;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(L'\0');
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process);
    CloseHandle(file);
    if (!started) return -1;
    WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    const int exit = static_cast<int>(code);
#else
    auto quoted = [](const std::string& text) {
        std::string q = "'";
        for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string line = quoted(tool.string());
    for (const std::string& argument : arguments) line += " " + quoted(argument);
    line += " >" + quoted(out.string()) + " 2>&1";
    const int status = std::system(line.c_str());
    const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
    output->erase(std::remove(output->begin(), output->end(), '\r'), output->end());   // Windows' text mode
    in.close();
    fs::remove(out);
    return exit;
}

TEST(ToolPaths, AnInstallationInAFolderOutsideTheAnsiCodePage) {
    const fs::path root =
        fs::temp_directory_path() / fs::u8path("qcap-" + kFingerprints + "-" + std::to_string(processId()));
    fs::remove_all(root);
#if defined(_WIN32)
    const fs::path libraryFolder = root / "bin";
#else
    const fs::path libraryFolder = root / "lib";
#endif
    const fs::path plugins = libraryFolder / "QuorlynSensors";
    fs::create_directories(root / "bin");
    fs::create_directories(plugins);
    const fs::path builtTool = qctest::nativePath(QCAP_TEST_TOOL);
    const fs::path tool = root / "bin" / builtTool.filename();
    fs::copy_file(builtTool, tool);
    fs::copy_file(qctest::nativePath(QCAP_TEST_LIBRARY_FILE), libraryFolder / QCAP_TEST_LIBRARY_RUNTIME_NAME);
    const fs::path simulated = plugins / (std::string("simulated") + qctest::pluginSuffix());
    fs::copy_file(qctest::nativePath(QCAP_TEST_PLUGIN_DIR) / simulated.filename(), simulated);
    // The stored-images plug-in serves the folder "replay" beside it: one image, named so too.
    const fs::path stored = plugins / (std::string("stored-images") + qctest::pluginSuffix());
    fs::copy_file(qctest::nativePath(QCAP_TEST_PLUGIN_DIR) / stored.filename(), stored);
    fs::create_directories(plugins / "replay");
    {
        std::ofstream pgm(plugins / "replay" / fs::u8path(kFingerprints + ".pgm"), std::ios::binary);
        pgm << "P5\n8 4\n255\n" << std::string(32, '\x80');
    }

    std::string output;
    EXPECT_EQ(runTool(tool, {"doctor"}, &output), 0) << output;
    const std::string folder = plugins.u8string();
    EXPECT_NE(output.find("plug-in folder: " + folder + "\n"), std::string::npos) << "the folder in UTF-8:\n" << output;
    EXPECT_NE(output.find("simulated" + std::string(qctest::pluginSuffix()) + ": accepted: "), std::string::npos)
        << output;
    EXPECT_EQ(runTool(tool, {"list"}, &output), 0) << output;
    EXPECT_EQ(output.rfind("3 devices\n", 0), 0u) << output;
    EXPECT_EQ(runTool(tool, {"check-plugin", simulated.u8string()}, &output), 0) << output;
    const fs::path image = root / fs::u8path(kFingerprints + ".pgm");
    EXPECT_EQ(runTool(tool, {"capture", "-d", "0", "-o", image.u8string()}, &output), 0) << output;
    EXPECT_TRUE(fs::exists(image)) << output;
    // The stored image, found in and read from the folder as it is named.
    EXPECT_EQ(runTool(tool, {"info", "2"}, &output), 0) << output;
    EXPECT_NE(output.find("folder  " + (plugins / "replay").u8string() + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("files   1 "), std::string::npos) << output;
    const fs::path replayed = root / fs::u8path(kFingerprints + "-replayed.pgm");
    EXPECT_EQ(runTool(tool, {"capture", "-d", "2", "-o", replayed.u8string()}, &output), 0) << output;
    EXPECT_EQ(fs::exists(replayed) ? fs::file_size(replayed) : 0u, 32u + 11u) << output;

    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}   // namespace
