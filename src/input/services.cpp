#include "input/services.h"

#include <psapi.h>

const zr_input_services_t input_services_default = {
    ::mouse_event,
    ::keybd_event,
    ::GetCursorPos,
    ::SetCursorPos,
    ::GetSystemMetrics,
    ::WindowFromPoint,
    ::GetAncestor,
    ::GetWindowThreadProcessId,
    ::OpenProcess,
    ::K32GetModuleFileNameExW,
    ::CloseHandle,
    ::GetForegroundWindow,
    ::SetForegroundWindow,
    ::PeekMessageW,
};

// Defined after the defaults in this file, so it is initialised after them.
zr_input_services_t input_services = input_services_default;
