// Piecewise digests: see dd_window.h.
#include "libdd/dd_window.h"

#include <algorithm>

#include "libdd/dd_format.h"
#include "libpal/hash/hash_algo.h"

std::unique_ptr<dd_window> dd_window::open(uint32_t algos, int64_t size, int64_t start, const ranges* filled) {
    if (algos == 0 || (algos & ~HASH_PLAIN) != 0 || size <= 0 || start < 0) return nullptr;
    std::unique_ptr<dd_window> w(new dd_window());
    for (const hash_algo_info& a : hash_algos()) {
        if (!(algos & a.bit)) continue;
        auto d = hash_digest_open(a.bit);
        if (!d) return nullptr;
        w->digests_.push_back(std::move(d));
    }
    w->size_ = size;
    w->filled_ = filled;
    w->pos_ = w->fed_from_ = start;
    // Rounds down to a multiple of size: with size 100 and start 250 the window is 200-300, and
    // its line covers 250-300 with a "part of" note.
    w->win_start_ = start - start % size;
    return w;
}

// Adds one line per digest for the bytes [fed_from_, pos_) and begins the next window at pos_.
// update calls it when a window is full, finish for a remainder.
void dd_window::close_window(bool input_end) {
    const int64_t win_end = win_start_ + size_;
    std::string notes;
    // A window is whole when every byte of it was fed, or when it is the
    // input's last one and was fed from its start.
    const bool whole = fed_from_ == win_start_ && (pos_ == win_end || input_end);
    if (!whole)
        notes = "part of window " + std::to_string(win_start_) + "-" +
                std::to_string(input_end ? pos_ : win_end);
    int64_t filled = 0;
    if (filled_ != nullptr) {
        for (const auto& [off, len] : *filled_) {
            // Counts only the part inside the digested bytes: a range at 90 of length 20 gives 10
            // to window 0-100.
            const int64_t from = std::max(off, fed_from_), to = std::min(off + len, pos_);
            if (to > from) filled += to - from;
        }
    }
    if (filled > 0)
        notes += (notes.empty() ? "" : "; ") + std::string("unreadable input filled: ") + std::to_string(filled) +
                 " bytes";
    for (auto& d : digests_) {
        std::vector<uint8_t> out(d->size());
        (void)d->final(out);
        std::string line = std::to_string(fed_from_) + "-" + std::to_string(pos_) + " " +
                           hash_algo_find(d->algo())->label + " " + digest_hex(out);
        if (!notes.empty()) line += " (" + notes + ")";
        lines_.push_back(line + "\n");
    }
    // After a full window pos_ is aligned; after finish it may not be, but finished_ then keeps
    // update from feeding more.
    win_start_ = fed_from_ = pos_;
}

void dd_window::update(std::span<const uint8_t> data) {
    if (finished_) return;
    while (!data.empty()) {
        // At least 1, because a full window is closed at once, so each pass makes progress.
        const int64_t room = win_start_ + size_ - pos_;
        const auto take = static_cast<std::size_t>(std::min<int64_t>(room, static_cast<int64_t>(data.size())));
        for (auto& d : digests_) d->update(data.first(take));
        pos_ += static_cast<int64_t>(take);
        data = data.subspan(take);
        if (pos_ == win_start_ + size_) close_window(false);
    }
}

void dd_window::finish(bool at_end) {
    if (finished_) return;
    finished_ = true;
    // Nothing is pending when the data stopped exactly on a window boundary, so no line for an
    // empty range appears.
    if (pos_ > fed_from_) close_window(at_end);
}
