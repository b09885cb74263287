/*
 * Asks Windows whether its version reaches a given minimum and keeps two such answers as flags,
 * which stay 0 until probe_versions has run.
 */
#include "host/version.h"

#include <windows.h>

uint8_t is_vista_or_greater = 0;
uint8_t is_win8_or_greater = 0;

bool version_at_least(uint16_t major, uint16_t minor) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    // The parts are compared in order, the minor version counting only when the major ones are
    // equal: 10.0 passes a test for 6.2 although 0 is below 2.
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != 0;
}

void probe_versions() {
    is_vista_or_greater = version_at_least(6, 0) ? 1 : 0;
    is_win8_or_greater = version_at_least(6, 2) ? 1 : 0;
}
