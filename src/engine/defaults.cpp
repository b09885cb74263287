// The compiled-in configuration. This file is compiled into each program
// rather than into the engine library, so that a test program built from the
// same sources can give it other values through the QUORVEX_CFG_* macros; the
// shipped quorvex.exe defines none of them.
#include "engine/config.h"

#ifndef QUORVEX_CFG_LOG_CONNECTIONS
#define QUORVEX_CFG_LOG_CONNECTIONS 1
#endif
#ifndef QUORVEX_CFG_LISTEN
#define QUORVEX_CFG_LISTEN 1
#endif
#ifndef QUORVEX_CFG_PRINT_ONCE
#define QUORVEX_CFG_PRINT_ONCE 0
#endif
#ifndef QUORVEX_CFG_PRINT
#define QUORVEX_CFG_PRINT 1
#endif
#ifndef QUORVEX_CFG_VERBOSE
#define QUORVEX_CFG_VERBOSE 1
#endif
#ifndef QUORVEX_CFG_WRITE
#define QUORVEX_CFG_WRITE 1
#endif
#ifndef QUORVEX_CFG_IP_LOCAL
#define QUORVEX_CFG_IP_LOCAL ""  // all local addresses
#endif
#ifndef QUORVEX_CFG_IP_REMOTE
#define QUORVEX_CFG_IP_REMOTE ""
#endif
#ifndef QUORVEX_CFG_PORT_LOCAL
#define QUORVEX_CFG_PORT_LOCAL 81
#endif
#ifndef QUORVEX_CFG_PORT_REMOTE
#define QUORVEX_CFG_PORT_REMOTE 0
#endif
#ifndef QUORVEX_CFG_CONNECTIONS
#define QUORVEX_CFG_CONNECTIONS 32
#endif
#ifndef QUORVEX_CFG_PACKET_LENGTH_R
#define QUORVEX_CFG_PACKET_LENGTH_R 4096
#endif
#ifndef QUORVEX_CFG_SO_TYPE
#define QUORVEX_CFG_SO_TYPE 1  // SOCK_STREAM
#endif
#ifndef QUORVEX_CFG_SO_PROTOCOL
#define QUORVEX_CFG_SO_PROTOCOL 6  // IPPROTO_TCP
#endif

const zr_config_t config_builtin = {
    QUORVEX_CFG_LOG_CONNECTIONS,
    QUORVEX_CFG_LISTEN,
    QUORVEX_CFG_PRINT_ONCE,
    QUORVEX_CFG_PRINT,
    QUORVEX_CFG_VERBOSE,
    QUORVEX_CFG_WRITE,
    QUORVEX_CFG_IP_LOCAL,
    QUORVEX_CFG_IP_REMOTE,
    QUORVEX_CFG_PORT_LOCAL,
    QUORVEX_CFG_PORT_REMOTE,
    QUORVEX_CFG_CONNECTIONS,
    QUORVEX_CFG_PACKET_LENGTH_R,
    QUORVEX_CFG_SO_TYPE,
    QUORVEX_CFG_SO_PROTOCOL,
};
