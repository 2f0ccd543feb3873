// Piecewise digests (hash_window=): the digests of fixed-size windows of
// the input, so that a damaged or disputed stretch of a copy can be checked
// on its own.
//
// Windows are aligned on the input's offset 0: window k holds the bytes
// [k * size, (k + 1) * size); the input's last window ends with the input
// and may be shorter. Each window gets one line per algorithm, windows in
// input order, within a window the algorithms in canonical order
// (hash_algo.h):
//
//   START-END LABEL DIGEST[ (NOTES)]
//
// START and END are decimal input offsets, END exclusive: the bytes the
// digest covers. NOTES, joined by "; ":
//   "part of window A-B"  the digest covers only part of the window: the
//                         job began inside it (skip=, a resumed copy) or
//                         stopped before the input's end;
//   "unreadable input filled: N bytes"  N bytes of the range could not be
//                         read and were digested as the fill that replaced
//                         them in the output.
//
// Every byte is digested once per algorithm, straight from the caller's
// buffer; a window costs one finalisation and one line per algorithm.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libpal/hash/digest.h"

class dd_window {
public:
    // Input ranges (offset, length) that could not be read and were filled;
    // kept by the caller, in any order, possibly overlapping.
    using ranges = std::vector<std::pair<int64_t, int64_t>>;

    // `algos`: plain algorithms (hash_algo.h bits, at least one); `size` the
    // window in bytes, more than 0; `start` the input offset of the first
    // byte fed; `filled` (may be null) is read when a window closes. Null
    // for anything else.
    static std::unique_ptr<dd_window> open(uint32_t algos, int64_t size, int64_t start, const ranges* filled);

    // The next bytes of the input.
    void update(std::span<const uint8_t> data);
    // Ends the job: the window in progress, when it holds any byte, gets
    // its lines. `at_end`: the input ended here (its last window may be
    // short); otherwise the lines of an unfinished window say "part of".
    // Later calls do nothing.
    void finish(bool at_end);

    // The lines so far, each with its line break.
    const std::vector<std::string>& lines() const { return lines_; }
    int64_t offset() const { return pos_; }

private:
    dd_window() = default;
    void close_window(bool input_end);

    std::vector<std::unique_ptr<hash_digest>> digests_;
    int64_t size_ = 0;
    int64_t win_start_ = 0;  // the current window's aligned start
    int64_t fed_from_ = 0;   // first byte fed into the current window
    int64_t pos_ = 0;        // the next byte's input offset
    const ranges* filled_ = nullptr;
    bool finished_ = false;
    std::vector<std::string> lines_;
};
