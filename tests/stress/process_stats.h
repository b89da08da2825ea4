// What the process holds right now: its thread count and its heap use, for leak and stress checks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>
#endif

#include <vector>

namespace qctest {

// Threads of this process; -1 when unknown.
inline int processThreads() {
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    if (Thread32First(snapshot, &entry)) {
        do {
            if (entry.th32OwnerProcessID == self) ++count;
            entry.dwSize = sizeof entry;
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return count;
#else
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    int count = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "Threads:", 8) == 0) count = std::atoi(line + 8);
    std::fclose(status);
    return count;
#endif
}

// Handles (Windows) or file descriptors (Linux) the process holds; -1 when unknown. Wine's
// GetProcessHandleCount gives 0: there the system's handle table is read instead.
inline long long processHandles() {
#if defined(_WIN32)
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    struct Entry {   // SYSTEM_HANDLE_TABLE_ENTRY_INFO, as documented
        USHORT process;
        USHORT creatorBackTrace;
        UCHAR type;
        UCHAR attributes;
        USHORT handle;
        PVOID object;
        ULONG access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<unsigned char> buffer(1 << 16);
    LONG status;
    ULONG needed = 0;
    while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
               kInfoLengthMismatch &&
           buffer.size() < (256u << 20))
        buffer.resize(buffer.size() * 2);
    if (status != 0) return -1;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    long long mine = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].process == self) ++mine;
    return mine > 0 ? mine : -1;
#else
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return -1;
    long long count = 0;
    while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    closedir(folder);
    return count - 1;   // the listing's own descriptor
#endif
}

// Heap bytes in use (Linux, glibc's own allocator); -1 when the allocator is not glibc's (a
// sanitizer's) or unknown. Sanitizer builds find leaks themselves.
inline long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return -1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return -1;
#endif
#endif
#if defined(_WIN32)
    return -1;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

// Resident memory of the process in bytes; -1 when unknown.
inline long long residentBytes() {
#if defined(_WIN32)
    return -1;
#else
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    long long size = 0, resident = 0;
    int read = std::fscanf(statm, "%lld %lld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
#endif
}

}   // namespace qctest
