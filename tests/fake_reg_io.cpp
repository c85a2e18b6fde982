/*
 * Backs the register accessors with a map keyed by offset and ignores the window passed in;
 * reg_read and reg_write record each access, while fake_value looks without recording.
 */
#include "fake_reg_io.h"

#include "reg_window.h"

#include <map>

std::vector<reg_access> g_fake_accesses;
std::uint32_t g_fake_keep_mask = 0xFFFFFFFFU;
static std::map<std::uint32_t, std::uint32_t> g_fake_regs;

void fake_reset(std::uint32_t reg84, std::uint32_t rega0)
{
    g_fake_accesses.clear();
    g_fake_keep_mask = 0xFFFFFFFFU;
    g_fake_regs = {{REG84_OFFSET, reg84}, {REGA0_OFFSET, rega0}};
}

std::uint32_t fake_value(std::uint32_t offset)
{
    return g_fake_regs[offset];
}

std::uint32_t reg_read(const reg_window*, std::uint32_t offset)
{
    const std::uint32_t v = g_fake_regs[offset];
    g_fake_accesses.push_back({'R', offset, v});
    return v;
}

void reg_write(const reg_window*, std::uint32_t offset, std::uint32_t value)
{
    // Records the value before masking: 0x00280048 under mask 0xFFFF0000 is recorded whole but
    // reads back as 0x00280000.
    g_fake_accesses.push_back({'W', offset, value});
    g_fake_regs[offset] = value & g_fake_keep_mask;
}
