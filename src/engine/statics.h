// Statics that take part in the exit sequence.
#pragma once

// Holds a constant-initialised static whose destruction the program's own
// exit sequence performs (an exit function registered in the start-up's
// fixed order). Only the holder's empty destructor is registered by the
// compiler, so where in link order it lands changes nothing.
template <typename T>
union zr_static_t {
    constexpr zr_static_t() : value() {}
    ~zr_static_t() {}
    T value;
};
