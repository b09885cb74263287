// The pointer commands of one received message, executed as injected input.
//
// A message holds commands such as "down L", "touchmove 5,-3", "scroll 0,12"
// or "zoom 1", separated by a line feed, or by a comma followed by a blank or
// a line feed; blanks after a separator are skipped.
#pragma once

#include "input/profiles.h"

#include <cstdint>

// 1: touchmove injects absolute normalised moves; 0: it sets the cursor
// position. Written once by the configuration before any reader runs.
extern uint8_t use_mickeys;

// Executes the commands in text[0, len) on the task's pointer-input state.
// A NUL must follow the text, at offset len at the latest; the blank after
// each command word is overwritten with a NUL. `print` is the task's
// message-printing switch, cleared here at the first message when
// `print_once` is set.
// Returns -1 when a command word has no blank after it, otherwise 0.
int32_t exec_msg(zr_input_t &input, uint8_t &print, uint8_t print_once, char *text, uint64_t len);

// Empties the calling thread's message queue. Under Wine a thread that
// injects input has the pointer's X events queued for it until it reads its
// messages, so a reader that never did grew with every move; on Windows a
// reader owns no window and nothing queues for it.
void drain_messages();
