// quorlyn-cap: the command-line tool over the library; main dispatches to the commands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "quorlyncap_version.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// Splits the command line into options before the command, the command's name and the command's
// own arguments, then runs the matching entry of kCommands and returns its result as the exit
// code. Help goes before version, and both go before the look-up, so neither needs a command. This
// text goes to stdout when help is asked for and to stderr when no command is given.
const char kUsage[] =
    "usage: quorlyn-cap [--version] [--help] COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Commands:\n"
    "  list                     the devices of all plug-ins, numbered as the library does\n"
    "  info N                   device N's information record, decoded when the plug-in is bundled\n"
    "  capture [-d N] [-o FILE|-] [--count K] [--timeout S] [--preview] [--set CODE=VALUE]\n"
    "          [--set-text CODE=TEXT]\n"
    "                           wait for images and write them as PNG or PGM (- for stdout)\n"
    "  watch [-d N] [--count K] [--timeout S] [--set CODE=VALUE] [--set-text CODE=TEXT]\n"
    "                           print every capture event until Ctrl-C, K images or S seconds\n"
    "  params [-d N] [--json]   the parameters device N describes: codes, names, ranges\n"
    "  param get|set|getex|setex [-d N] CODE|NAME [VALUE|HEXBYTES|text:STRING]\n"
    "                           one parameter call on a device opened for it alone\n"
    "  check-plugin [--timeout S] FILE\n"
    "                           test one plug-in file against the plug-in contract\n"
    "  doctor                   which plug-in files the library accepts, and their faults\n"
    "  view [--port N] [--bind ADDR] [--device N]... [--open]\n"
    "                           serve a page with every opened device's live images\n"
    "\n"
    "'quorlyn-cap COMMAND --help' describes a command. Options take their value as '-d 1',\n"
    "'-d1', '--device 1' or '--device=1'; '--' ends the options. Exit codes: 0 success,\n"
    "1 failure, 2 bad arguments, 130 interrupted.\n";

struct Command {
    const char* name;
    int (*run)(cli::Args&);
};
const Command kCommands[] = {
    {"list", cli::runList},
    {"info", cli::runInfo},
    {"capture", cli::runCapture},
    {"watch", cli::runWatch},
    {"param", cli::runParam},
    {"params", cli::runParams},
    {"check-plugin", cli::runCheckPlugin},
    {"doctor", cli::runDoctor},
    {"view", cli::runView},
};

}   // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetConsoleOutputCP(CP_UTF8);   // the preview's half blocks, and paths as they are named
    // The arguments in UTF-8, from the wide command line: argv holds them in the ANSI code page,
    // where a path outside it has become question marks.
    std::vector<std::string> utf8Arguments;
    std::vector<char*> utf8Argv;
    int wideCount = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount)) {
        for (int i = 0; i < wideCount; ++i) utf8Arguments.push_back(cli::narrowed(wide[i], wcslen(wide[i])));
        LocalFree(wide);
        for (std::string& argument : utf8Arguments) utf8Argv.push_back(&argument[0]);
        utf8Argv.push_back(nullptr);
        argc = wideCount;
        argv = utf8Argv.data();
    }
#endif
    // The options before the command; the command's own arguments are parsed by the command.
    int at = 1;
    while (at < argc && argv[at][0] == '-') ++at;
    const std::string name = at < argc ? argv[at] : "";
    CLI::App app;
    app.set_help_flag();
    app.allow_windows_style_options(false);
    bool help = false, version = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    try {
        app.parse(at, argv);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "quorlyn-cap: %s\nTry 'quorlyn-cap --help'.\n", error.what());
        return cli::kExitUsage;
    }
    if (help || name == "help") {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    if (version) {
        // The release's version as its packages name it (+dirty: built from a changed tree). The
        // library is not loaded for it: its load would run the plug-ins.
        std::printf("quorlyn-cap %s\n", QCAP_PACKAGE_VERSION_TEXT);
        return cli::kExitOk;
    }
    if (name.empty()) {
        std::fputs(kUsage, stderr);
        return cli::kExitUsage;
    }
    const std::string first = name;
    for (const Command& command : kCommands) {
        if (first != command.name) continue;
        cli::Args args(first, std::vector<std::string>(argv + at + 1, argv + argc));
        try {
            return command.run(args);
        } catch (const cli::UsageError& error) {
            std::fprintf(stderr, "quorlyn-cap %s: %s\nTry 'quorlyn-cap %s --help'.\n", first.c_str(),
                         error.message.c_str(), first.c_str());
            return cli::kExitUsage;
        }
    }
    std::fprintf(stderr, "quorlyn-cap: unknown command '%s'\nTry 'quorlyn-cap --help'.\n", first.c_str());
    return cli::kExitUsage;
}
