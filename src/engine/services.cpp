#include "engine/services.h"

const zr_engine_services_t engine_services_default = {
    ::accept,
};

// Defined after the defaults in this file, so it is initialised after them.
zr_engine_services_t engine_services = engine_services_default;
