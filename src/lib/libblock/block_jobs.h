// Inside the block layer: the pattern-writer halves of the control codes the
// layer answers for local devices (bd_ioctl dispatches to them), and the
// argument records of the hash and count codes that a remote driver answers.
//
// Offsets in the remote records are absolute (the layer adds vol_start);
// the local functions take the caller's relative offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

// BLOCK_PWRITEX_INIT on a local device: (re)creates the device's pattern
// writer. 0, or -1 with d->err filled (-2 for a fill value or length out of
// range, -8 when the buffer cannot be allocated).
[[nodiscard]] int bd_pwx_init_local(dev* d, const bd_pwritex_init_args& a);
// BLOCK_PWRITEX on a local device: writes the pattern over the range through
// bd_pwrite of the device. 0, or -1 with d->err filled.
[[nodiscard]] int bd_pwx_exec_local(dev* d, const bd_pwritex_args& a);

// BLOCK_HASH_CAL and BLOCK_COUNT_CAL to a remote driver.
struct bd_job_cal_args {
    int64_t off = 0;  // absolute
    int64_t len = 0;
    char* text = nullptr;  // receives the state or totals text
    size_t size = 0;
};

// BLOCK_HASH_GET {bit, digest buffer} and BLOCK_HASH_BS_GET {0, text buffer}.
struct bd_job_get_args {
    uint32_t bit = 0;
    void* buf = nullptr;
    size_t size = 0;
};
