// The socket calls of the accept loop, as a table of calls.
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
