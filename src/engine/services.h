// The socket calls of the accept loop, as a table of calls, and the places at
// which a test holds an engine thread.
//
// Every entry defaults to the real call. A test swaps an entry to fail an
// accept with the error of its choice, and puts the defaults back afterwards.
#pragma once

#include <winsock2.h>

struct zr_engine_services_t {
    SOCKET(WSAAPI *accept)(SOCKET s, sockaddr *addr, int *addr_size);
};

// The table in force; engine_services_default holds the real calls.
extern zr_engine_services_t engine_services;
extern const zr_engine_services_t engine_services_default;

struct zr_task_t;

// Places between two steps of an engine thread, at which a test holds that
// thread to force one order of its steps and another thread's. In the
// program they do nothing.
struct zr_engine_pauses_t {
    // The writer has compared the connection whose send it attempted with
    // the slot's current one, and has not yet given it up.
    void (*giving_up)(zr_task_t &task);
};

extern zr_engine_pauses_t engine_pauses;
extern const zr_engine_pauses_t engine_pauses_default;
