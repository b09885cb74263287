/*
 * Reads the stack reserve from the loaded image's own PE header and starts a thread with it, then
 * blocks until that thread ends and passes on its exit code.
 */
#include "host/stack.h"

#include "host/errors.h"

// The linker's symbol for the start of this image.
extern "C" const uint8_t __ImageBase[];

SIZE_T image_stack_reserve() {
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(__ImageBase);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(__ImageBase + dos->e_lfanew);
    return static_cast<SIZE_T>(nt->OptionalHeader.SizeOfStackReserve);
}

uint32_t run_on_image_stack(LPTHREAD_START_ROUTINE routine) {
    // Without the reservation flag the size would count as the initial commit, and the reserve
    // would come from the header of the process's executable.
    HANDLE h = CreateThread(nullptr, image_stack_reserve(), routine, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                            nullptr);
    if (!h) {
        // Read before any other call can overwrite the thread's last error.
        const DWORD e = GetLastError();
        return print_error(e, L"CreateThread(NULL, image_stack_reserve(), routine, NULL, "
                              L"STACK_SIZE_PARAM_IS_A_RESERVATION, NULL)");
    }
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeThread(h, &code)) code = GetLastError();
    CloseHandle(h);
    return code;
}
