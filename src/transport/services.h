// The socket and buffer calls behind the transport, as a table of calls.
//
// Every entry defaults to the real call. A test swaps entries to shorten or
// fail socket sends, to hold a receive, or to refuse a buffer, and puts the
// defaults back afterwards.
#pragma once

#include <winsock2.h>

#include <openssl/types.h>

struct zr_transport_services_t {
    int(WSAAPI *send)(SOCKET s, const char *buf, int len, int flags);
    int(WSAAPI *recv)(SOCKET s, char *buf, int len, int flags);
    BUF_MEM *(*buf_mem_new)();  // the spare write buffer of a TLS send
};

// The table in force; transport_services_default holds the real calls.
extern zr_transport_services_t transport_services;
extern const zr_transport_services_t transport_services_default;
