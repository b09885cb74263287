#include "transport/services.h"

#include <openssl/buffer.h>

const zr_transport_services_t transport_services_default = {
    ::send,
    ::recv,
    ::BUF_MEM_new,
};

// Defined after the defaults in this file, so it is initialised after them.
zr_transport_services_t transport_services = transport_services_default;
