// A recording fake of the register accessors.
#pragma once

#include <cstdint>
#include <vector>

struct reg_access {
    char op; // 'R' load, 'W' store
    std::uint32_t offset;
    std::uint32_t value;
    bool operator==(const reg_access&) const = default;
};

// Every access, in order.
extern std::vector<reg_access> g_fake_accesses;
// Bits a store leaves in a register; a device that keeps only some bits.
extern std::uint32_t g_fake_keep_mask;

void fake_reset(std::uint32_t reg84, std::uint32_t rega0);
std::uint32_t fake_value(std::uint32_t offset);
