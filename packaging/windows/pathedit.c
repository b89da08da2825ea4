/* The installer's PATH editor: adds a folder to the system PATH or takes it out, at any length.
 *
 *   pathedit add <folder>      appends <folder> unless an entry names it already
 *   pathedit remove <folder>   takes out every entry that names <folder>
 *   pathedit has <folder>      only tells
 *
 * An entry names the folder when it is the same text but for case, a trailing backslash and
 * surrounding quotes. Every other entry, the separators and the value's type (REG_EXPAND_SZ or
 * REG_SZ) stay exactly as they were. The value is read whole, however long, or not written at all.
 *
 * Exit status: 0 changed (add, remove) or there (has); 1 nothing to do (add: already there;
 * remove, has: not there); 2 the PATH could not be read or written, and it is left as it was.
 * The installer's script (installer.nsi) extracts it into its temporary plug-in folder. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t environment_key[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

enum { CHANGED = 0, UNCHANGED = 1, FAILED = 2 };

/* The entry [begin, end) without surrounding blanks and quotes and without trailing backslashes. */
static void trim(const wchar_t **begin, const wchar_t **end)
{
    while (*begin < *end && (**begin == L' ' || **begin == L'"')) ++*begin;
    while (*end > *begin && ((*end)[-1] == L' ' || (*end)[-1] == L'"' || (*end)[-1] == L'\\')) --*end;
}

static int names(const wchar_t *begin, const wchar_t *end, const wchar_t *folder)
{
    const wchar_t *fb = folder, *fe = folder + wcslen(folder);
    trim(&begin, &end);
    trim(&fb, &fe);
    if (end - begin != fe - fb || begin == end) return 0;
    return CompareStringOrdinal(begin, (int)(end - begin), fb, (int)(fe - fb), TRUE) == CSTR_EQUAL;
}

/* Reads the value whole into a new buffer (an absent value is empty); 0 on failure. */
static wchar_t *read_path(HKEY key, DWORD *type)
{
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, L"Path", NULL, type, NULL, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        *type = REG_EXPAND_SZ;
        return calloc(1, sizeof(wchar_t));
    }
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 8; ++attempt) {
        if (*type != REG_SZ && *type != REG_EXPAND_SZ) {
            fwprintf(stderr, L"pathedit: the system PATH is no string (registry type %lu)\n", (unsigned long)*type);
            return NULL;
        }
        /* Room for a terminator the stored value may lack. */
        DWORD room = size + 2 * sizeof(wchar_t);
        wchar_t *text = calloc(room / sizeof(wchar_t) + 1, sizeof(wchar_t));
        if (!text) return NULL;
        DWORD got = room;
        rc = RegQueryValueExW(key, L"Path", NULL, type, (BYTE *)text, &got);
        if (rc == ERROR_SUCCESS) return text;
        free(text);
        if (rc != ERROR_MORE_DATA) break;
        size = got;   /* it grew meanwhile: again, at the new size */
    }
    fwprintf(stderr, L"pathedit: cannot read the system PATH (error %ld)\n", (long)rc);
    return NULL;
}

static int write_path(HKEY key, DWORD type, const wchar_t *text)
{
    DWORD bytes = (DWORD)((wcslen(text) + 1) * sizeof(wchar_t));
    LONG rc = RegSetValueExW(key, L"Path", 0, type, (const BYTE *)text, bytes);
    if (rc != ERROR_SUCCESS) {
        fwprintf(stderr, L"pathedit: cannot write the system PATH (error %ld)\n", (long)rc);
        return 0;
    }
    /* Running programs (Explorer) read the new environment on this message. */
    DWORD_PTR answer;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, (LPARAM)L"Environment", SMTO_ABORTIFHUNG, 2000, &answer);
    return 1;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3 || (wcscmp(argv[1], L"add") && wcscmp(argv[1], L"remove") && wcscmp(argv[1], L"has"))) {
        fwprintf(stderr, L"usage: pathedit add|remove|has <folder>\n");
        return FAILED;
    }
    const wchar_t *action = argv[1], *folder = argv[2];
    if (!*folder || wcschr(folder, L';')) {
        fwprintf(stderr, L"pathedit: no folder, or a ';' in it\n");
        return FAILED;
    }
    HKEY key;
    REGSAM access = KEY_QUERY_VALUE | (wcscmp(action, L"has") ? KEY_SET_VALUE : 0);
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, environment_key, 0, access, &key);
    if (rc != ERROR_SUCCESS) {
        fwprintf(stderr, L"pathedit: cannot open the system environment (error %ld)\n", (long)rc);
        return FAILED;
    }
    DWORD type = REG_EXPAND_SZ;
    wchar_t *path = read_path(key, &type);
    if (!path) {
        RegCloseKey(key);
        return FAILED;
    }
    size_t length = wcslen(path), folder_length = wcslen(folder);
    int present = 0;
    for (const wchar_t *at = path;;) {
        const wchar_t *end = wcschr(at, L';');
        if (!end) end = path + length;
        if (names(at, end, folder)) present = 1;
        if (!*end) break;
        at = end + 1;
    }

    int result = UNCHANGED;
    if (!wcscmp(action, L"has")) {
        result = present ? CHANGED : UNCHANGED;
    } else if (!wcscmp(action, L"add")) {
        if (!present) {
            wchar_t *joined = calloc(length + folder_length + 2, sizeof(wchar_t));
            if (!joined) {
                result = FAILED;
            } else {
                wcscpy(joined, path);
                if (length && path[length - 1] != L';') wcscat(joined, L";");
                wcscat(joined, folder);
                result = write_path(key, type, joined) ? CHANGED : FAILED;
                free(joined);
            }
        }
    } else if (present) {
        /* The entries that do not name the folder, each with the separator before it as it was. */
        wchar_t *kept = calloc(length + 1, sizeof(wchar_t));
        if (!kept) {
            result = FAILED;
        } else {
            size_t out = 0;
            int first = 1;
            for (const wchar_t *at = path;;) {
                const wchar_t *end = wcschr(at, L';');
                if (!end) end = path + length;
                if (!names(at, end, folder)) {
                    if (!first) kept[out++] = L';';
                    memcpy(kept + out, at, (size_t)(end - at) * sizeof(wchar_t));
                    out += (size_t)(end - at);
                    first = 0;
                }
                if (!*end) break;
                at = end + 1;
            }
            kept[out] = 0;
            result = write_path(key, type, kept) ? CHANGED : FAILED;
            free(kept);
        }
    }
    free(path);
    RegCloseKey(key);
    return result;
}
