// Checks on the hashing state shared by the websocket and engine tests.
#pragma once

#include <gtest/gtest.h>

#include "websocket/crypt.h"

namespace support {

// The state of a ZR_CRYPT that holds nothing: as built, or after release.
inline void expect_released(const ZR_CRYPT &c) {
    EXPECT_EQ(c.all_length, 0u);
    EXPECT_EQ(c.ctx_length_all, 0u);
    EXPECT_EQ(c.txt_length_all, 0u);
    EXPECT_EQ(c.obj_length, 0u);
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_EQ(c.h_prov, nullptr);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.is_init, 0);
    EXPECT_EQ(c.alg_id, 0x8004u);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.txt_length, 0u);
    EXPECT_EQ(c.ctx_count, 0u);
}

}  // namespace support
