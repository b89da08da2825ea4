// Writes the header of a library for the other architecture than this build's, for doctor's tests.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unsigned char header[512] = {};
#if defined(_WIN64)
    // A 32-bit x86 PE beside the 64-bit library.
    header[0] = 'M', header[1] = 'Z', header[0x3c] = 0x40;
    std::memcpy(header + 0x40, "PE\0\0", 4);
    header[0x44] = 0x4c, header[0x45] = 0x01;   // machine 0x14c
    header[0x56] = 0x02, header[0x57] = 0x21;   // characteristics: executable image, 32-bit machine, DLL
    header[0x58] = 0x0b, header[0x59] = 0x01;   // optional header magic 0x10b
#elif defined(_WIN32)
    // A 64-bit x86-64 PE beside the 32-bit library.
    header[0] = 'M', header[1] = 'Z', header[0x3c] = 0x40;
    std::memcpy(header + 0x40, "PE\0\0", 4);
    header[0x44] = 0x64, header[0x45] = 0x86;   // machine 0x8664
    header[0x56] = 0x02, header[0x57] = 0x20;   // characteristics: executable image, DLL
    header[0x58] = 0x0b, header[0x59] = 0x02;   // optional header magic 0x20b
#else
    // A 32-bit x86 ELF beside the 64-bit library.
    std::memcpy(header,
                "\x7f"
                "ELF",
                4);
    header[4] = 1, header[5] = 1, header[6] = 1;   // 32-bit, little-endian, version 1
    header[16] = 3, header[18] = 3;                // shared object, machine x86
#endif
    FILE* file = std::fopen(argv[1], "wb");
    if (!file) return 1;
    const bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
    return std::fclose(file) == 0 && ok ? 0 : 1;
}
