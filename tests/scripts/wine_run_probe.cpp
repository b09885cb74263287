// A program for the tests of scripts/wine-run. "streams CODE" reports the kind
// of each standard stream it got, writes known bytes to both and ends with
// CODE; "wait" says that it runs and ends when its standard input does.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// Written with WriteFile, so the bytes arrive as they are here.
void put(DWORD which, const std::string &bytes) {
    DWORD done = 0;
    WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

const char *kind(DWORD which) {
    switch (GetFileType(GetStdHandle(which))) {
    case FILE_TYPE_DISK: return "file";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
    }
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc == 3 && wcscmp(argv[1], L"streams") == 0) {
        put(STD_OUTPUT_HANDLE, std::string("stdout ") + kind(STD_OUTPUT_HANDLE) + ", stderr " +
                                   kind(STD_ERROR_HANDLE) + "\n");
        static const char err[] = "wine: a line of the program's own\r\nno line end \0\xff";
        put(STD_ERROR_HANDLE, std::string(err, sizeof err - 1));
        return _wtoi(argv[2]);
    }
    if (argc == 2 && wcscmp(argv[1], L"wait") == 0) {
        put(STD_OUTPUT_HANDLE, "started\n");
        char c;
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1) {
        }
        return 0;
    }
    return 2;
}
