// A thread with the main thread's stack for code that runs on a thread of
// another program (rundll32's), whose image sets that thread's stack size.
#pragma once

#include <windows.h>

#include <cstdint>

// The stack reserve that this image's header asks for its main thread.
SIZE_T image_stack_reserve();

// Runs `routine` on a new thread that reserves image_stack_reserve() and
// waits for it to end. The thread's exit code; when the thread cannot be
// made, the CreateThread error, with its error line printed.
uint32_t run_on_image_stack(LPTHREAD_START_ROUTINE routine);
