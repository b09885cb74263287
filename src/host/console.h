// The console around the program and the quit event that ends it: Esc or Q in
// the console window, a console control event (Ctrl+C, Ctrl+Break, closing
// the window) or the exit sequence sets `quit_event`, on which the server waits.
#pragma once

#include "engine/holders.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

struct zr_console_t {
    std::atomic<uint8_t> ctrl_seen{0};  // a control event arrived; written on the system's handler thread
    uint8_t had_console = 0;            // a console window existed at console_init
    HANDLE input_wait = nullptr;        // the registered wait on console input; null when none
    HANDLE input_handle = nullptr;      // standard input as last read; null when none
    zr_event_t quit_event;              // manual reset, created not signalled, never reset
    HWND console_window = nullptr;      // the console window as last read; null when none
};

// All zero before any code runs: its constructor is a constant initialiser,
// and console_exit, not a destructor, tears it down.
extern zr_console_t &console;
// console.quit_event, the event that the server waits on with acquire.
extern zr_event_t &quit_event;

// Creates the quit event, unbuffers the standard streams, reads standard
// input, titles an existing console window and installs the handlers on it,
// and registers console_exit with atexit. Not run by itself: the program's
// start-up calls it in its fixed place among the initialisers.
void console_init();
// Allocates a console when the process has none: titles it, reopens the
// standard streams on it and installs the handlers. 0, or the GetLastError code.
uint32_t console_alloc();
// Reads the standard input handle, then install_handlers.
void get_std_handles();
// Registers on_ctrl exactly once and (re)registers the one recurring wait on
// the input handle. 0, or -1 without a console window or without an input handle.
int32_t install_handlers();
// Standard output and error on "CONOUT$", input on "CONIN$", unless the console existed at start.
void reopen_std();
// The three standard streams on "NUL".
void reopen_null();
// Stops the input wait, points the streams at "NUL" and detaches from the console.
void console_free();
// The control handler: records the event and sets the quit event; TRUE for every type.
BOOL WINAPI on_ctrl(DWORD ctrl_type);
// The input wait's callback (context: the input handle). Reads up to 128
// records; the first key-down of Esc or Q sets the quit event. Always leaves
// the console input buffer empty.
VOID CALLBACK on_console_input(PVOID context, BOOLEAN timed_out);
// The exit function: releases a console that the program allocated (unless a
// control event arrived), closes the quit event and clears the state.
void console_exit();
