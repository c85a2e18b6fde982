// The two register accessors: the only code that touches the mapped view.
// Tests link a recording fake in place of this file.
#include "reg_window.h"

std::uint32_t reg_read(const reg_window* w, std::uint32_t offset)
{
    return w->base[offset / sizeof(std::uint32_t)];
}

void reg_write(const reg_window* w, std::uint32_t offset, std::uint32_t value)
{
    w->base[offset / sizeof(std::uint32_t)] = value;
}
