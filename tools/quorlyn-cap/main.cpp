// quorlyn-cap: the command-line tool over the library; main dispatches to the commands.
#include <cstdio>
#include <cstring>

#include "QuorlynCap.h"
#include "cli.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

const char kUsage[] =
    "usage: quorlyn-cap [--version] [--help] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  list                     the devices of all plug-ins\n"
    "  info N                   the information record of device N\n"
    "  capture [-d N] [-o FILE] [--count K] [--timeout S] [--preview]\n"
    "                           wait for images and write them as PNG or PGM\n"
    "  watch [-d N]             print every capture event until Ctrl-C\n"
    "  param get|set|getex|setex -d N CODE [VALUE|HEXBYTES]\n"
    "                           pass a parameter call to a device's plug-in\n"
    "  check-plugin FILE        test one plug-in file against the plug-in contract\n"
    "  doctor                   explain which plug-in files the library accepts\n"
    "\n"
    "'quorlyn-cap COMMAND --help' describes a command. Exit codes: 0 success, 1 failure,\n"
    "2 bad arguments.\n";

struct Command {
    const char* name;
    int (*run)(cli::Args&);
};
const Command kCommands[] = {
    {"list", cli::runList},          {"info", cli::runInfo},
    {"capture", cli::runCapture},    {"watch", cli::runWatch},
    {"param", cli::runParam},        {"check-plugin", cli::runCheckPlugin},
    {"doctor", cli::runDoctor},
};

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetConsoleOutputCP(CP_UTF8);   // the preview's half blocks
#endif
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return cli::kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    if (first == "--version") {
        char version[32] = {};
        sensorGetVersion(version, sizeof version);
        std::printf("quorlyn-cap %s\n", version);
        return cli::kExitOk;
    }
    for (const Command& command : kCommands) {
        if (first != command.name) continue;
        cli::Args args(first, std::vector<std::string>(argv + 2, argv + argc));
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
