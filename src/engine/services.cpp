#include "engine/services.h"

namespace {
void no_pause(zr_task_t &) {}
}  // namespace

const zr_engine_services_t engine_services_default = {
    ::accept,
};

// Defined after the defaults in this file, so it is initialised after them.
zr_engine_services_t engine_services = engine_services_default;

const zr_engine_pauses_t engine_pauses_default = {
    no_pause,
};

zr_engine_pauses_t engine_pauses = engine_pauses_default;
