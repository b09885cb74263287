// The engine's thread routines: each task's reader and writer, and the idle
// thread that holds the engine's place until the process exits.
#pragma once

#include <windows.h>

#include <cstdint>

#include "engine/holders.h"

struct zr_task_t;

// The idle thread's event and holder; all-zero statics, created by the engine
// and destroyed only by the exit functions of register_idle_destructors.
extern zr_event_t &event_p;
extern zr_thread_t &thread_p;

// Registers the exit destructors of event_p, then of thread_p: the first two
// of the program's ordered start-up steps.
void register_idle_destructors();

// Thread routines; the argument is the task record. Each returns 0.
DWORD WINAPI bootstrap_r(LPVOID task);
DWORD WINAPI bootstrap_w(LPVOID task);
DWORD WINAPI bootstrap_p(LPVOID task);

enum class zr_role { reader, writer };

// 0 when it stopped because `running` was clear or `stopping` was set; -1
// when waiting on `event` failed (not valid, closed, or a failed wait).
int32_t worker_loop(zr_task_t &task, zr_event_t &event, zr_role role);
