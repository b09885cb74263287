// Windows version probes, run once during the program's ordered start-up.
#pragma once

#include <cstdint>

// True when the running system reports at least major.minor (service pack 0).
bool version_at_least(uint16_t major, uint16_t minor);

// Set before main and only read afterwards.
extern uint8_t is_vista_or_greater;  // 6.0 or later
extern uint8_t is_win8_or_greater;   // 6.2 or later

// Sets the two flags; the program's start-up calls it before main.
void probe_versions();
