#include "libpal/tframe/file_hash.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "libpal/hash/crc8.h"
#include "libpal/hash/digest.h"
#include "libpal/hash/sha256.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/os/thread.h"
#include "libpal/tframe/threadpool.h"
#include "liblog/log2.h"

namespace {

constexpr int kDefaultTimeoutMs = 120000;
// An idle calculation thread sleeps until a block is published or the engine
// closes (both wake it at once); it looks at its stop word at least this
// often all the same.
constexpr int kIdleWaitMs = 60000;
// Slots of the sequential queue, in bytes (at least four slots).
constexpr int64_t kQueueBytes = 8 * 1024 * 1024;
// Slots handed to the helpers at once: enough bytes that the hand-over
// costs little next to the hashing, and at most half the queue, so that the
// reader fills the other half meanwhile.
constexpr uint64_t kRunBytes = kQueueBytes / 2;
constexpr std::size_t kRunSlots = 256;
// Pieces of the inline mode: small enough to stay in the level-2 cache
// between the read's copy and the digest.
constexpr std::size_t kPieceBytes = 256 * 1024;

using clock_type = std::chrono::steady_clock;
using digest_bytes = std::array<uint8_t, hash_psum::kMaxColumns>;

// One "p" accumulator.
struct p_acc {
    const hash_algo_info* info;
    // All guarded by hash_core::acc_lock.
    hash_psum sum;
    std::vector<digest_bytes> records;  // block digests of the current call, at their index
    uint64_t call_blocks = 0;           // blocks added in the current call
    uint64_t total_blocks = 0;          // blocks added since open

    explicit p_acc(const hash_algo_info* i) : info(i), sum(i->size) {}
};

struct plain_state {
    const hash_algo_info* info;
    std::unique_ptr<hash_digest> digest;
};

// A published slot, as the sequential hashing side sees it.
struct slot_ref {
    const uint8_t* data;
    uint64_t len;
    int64_t index;  // block index within the call
};

// Everything the hashing threads touch: "hash_cal", its helpers and the
// pool's tasks. It outlives them all, as close joins the threads and waits
// for the tasks before it goes.
struct hash_core {
    uint32_t algos = 0;
    // Plain digests and accumulators in canonical order. The plain states are
    // used by the hashing side during a call and by the caller between calls;
    // the queue's lock orders the two.
    std::vector<plain_state> plain;
    std::vector<std::unique_ptr<p_acc>> accs;
    std::mutex acc_lock;  // guards every p_acc's sums, records and counts

    // Sequential mode.
    mbuf_ptr queue;
    std::atomic<bool> closing{false};      // written by close, read by "hash_cal"
    std::atomic<int64_t> call_index{0};    // next block index; reset by the caller while idle
    std::atomic<uint64_t> consumed{0};     // slots hashed; progress seen by the caller

    // Parallel mode. A few buffers of two blocks circulate between the
    // caller, who reads into a free one and submits it, and the tasks, who
    // give it back.
    int64_t block_len = 0;
    mbuf2_ptr blocks;
    std::atomic<uint64_t> tasks_done{0};   // progress seen by the caller
    // Tasks submitted and not finished. Decremented under keep_lock when a
    // task ends, so that a waiter on task_ended_cv cannot miss the change.
    std::atomic<int64_t> tasks_running{0};
    std::mutex keep_lock;
    std::condition_variable task_ended_cv;       // a task ended; waited for under keep_lock
    std::vector<mbuf2_block*> free_blocks;       // guarded by keep_lock

    // Adds one block's digest to an accumulator.
    void add_block(p_acc& acc, hash_digest& scratch, std::span<const uint8_t> data, int64_t index) {
        scratch.reset();
        scratch.update(data);
        finish_block(acc, scratch, index);
    }

    // Adds the digest of the block fed into scratch to an accumulator.
    void finish_block(p_acc& acc, hash_digest& scratch, int64_t index) {
        digest_bytes d{};
        (void)scratch.final(std::span<uint8_t>(d.data(), acc.info->size));
        add_digest(acc, d, index);
    }

    void add_digest(p_acc& acc, const digest_bytes& d, int64_t index) {
        std::lock_guard guard(acc_lock);
        acc.sum.add(std::span<const uint8_t>(d.data(), acc.info->size));
        if (index >= 0 && static_cast<uint64_t>(index) < acc.records.size()) acc.records[index] = d;
        acc.call_blocks += 1;
        acc.total_blocks += 1;
    }
};

// One algorithm of the sequential mode, fed with every slot in order.
struct seq_item {
    hash_digest* plain = nullptr;  // a plain digest, or
    p_acc* acc = nullptr;          // a "p" accumulator with its scratch digest
    std::unique_ptr<hash_digest> scratch;
    double weight = 1;

    void feed(hash_core& core, const slot_ref& s) {
        std::span<const uint8_t> data(s.data, s.len);
        if (plain)
            plain->update(data);
        else
            core.add_block(*acc, *scratch, data, s.index);
    }

    // Feeds part of a block: `opens` when it starts the block, `closes` when
    // the block ends with it.
    void feed_part(hash_core& core, std::span<const uint8_t> data, int64_t index, bool opens, bool closes) {
        if (plain) {
            plain->update(data);
            return;
        }
        if (opens) scratch->reset();
        scratch->update(data);
        if (closes) core.finish_block(*acc, *scratch, index);
    }
};

// Cheap enough per byte that the reading thread hashes it itself: handing
// the data to another processor costs more than the digest.
bool hashed_inline(uint32_t algos) { return (algos & ~(HASH_XXH3 | HASH_PXXH3)) == 0; }

// Rough cost per byte, to spread the algorithms over the helper threads.
double algo_weight(uint32_t plain_bit) {
    bool ni = hash_use_sha_ni();
    switch (plain_bit) {
        case HASH_MD5: return 1.6;
        case HASH_SHA1: return ni ? 0.6 : 1.8;
        case HASH_SHA256: return ni ? 0.6 : 4.0;
        case HASH_SHA512: return 1.6;
        case HASH_SM3: return 3.5;
        case HASH_XXH3: return 0.1;
        default: return 1;
    }
}

int32_t online_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

// The algorithms of the sequential mode spread over lanes: lane 0 is
// "hash_cal" itself, every other lane a helper thread. A run of slots is
// handed to all lanes at once; each lane feeds its algorithms every slot of
// the run in order, and the run is released when all lanes are through.
class lane_group {
public:
    lane_group(hash_core& core, std::vector<std::vector<seq_item>> lanes) : core_(core), lanes_(std::move(lanes)) {
        for (std::size_t i = 1; i < lanes_.size(); ++i) {
            try {
                helpers_.emplace_back([this, i] { helper_main(i); });
            } catch (const std::system_error& e) {
                LOGE("pal", "hash helper thread not started (%s), hashing on fewer threads\n", e.what());
                for (std::size_t j = i; j < lanes_.size(); ++j)
                    for (auto& item : lanes_[j]) lanes_[0].push_back(std::move(item));
                lanes_.resize(i);
                break;
            }
        }
    }
    ~lane_group() {
        {
            std::lock_guard guard(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : helpers_) t.join();
    }
    lane_group(const lane_group&) = delete;
    lane_group& operator=(const lane_group&) = delete;

    bool has_helpers() const { return !helpers_.empty(); }

    void run(const std::vector<slot_ref>& batch) {
        if (helpers_.empty()) {
            feed_lane(0, batch);
            return;
        }
        {
            std::lock_guard guard(mu_);
            batch_ = &batch;
            pending_ = static_cast<int>(helpers_.size());
            ++gen_;
        }
        work_cv_.notify_all();
        feed_lane(0, batch);
        std::unique_lock lock(mu_);
        done_cv_.wait(lock, [this] { return pending_ == 0; });
        batch_ = nullptr;
    }

private:
    void feed_lane(std::size_t lane, const std::vector<slot_ref>& batch) {
        for (auto& item : lanes_[lane])
            for (const auto& s : batch) item.feed(core_, s);
    }

    void helper_main(std::size_t lane) {
        char name[32];
        std::snprintf(name, sizeof name, "hash_cal_%zu", lane);
        os_thread_set_name(name);
        uint64_t seen = 0;
        while (true) {
            const std::vector<slot_ref>* batch;
            {
                std::unique_lock lock(mu_);
                work_cv_.wait(lock, [&] { return stop_ || gen_ != seen; });
                if (stop_) return;
                seen = gen_;
                batch = batch_;
            }
            feed_lane(lane, *batch);
            std::lock_guard guard(mu_);
            if (--pending_ == 0) done_cv_.notify_one();
        }
    }

    hash_core& core_;
    std::vector<std::vector<seq_item>> lanes_;  // lane i is used by its thread only
    std::vector<std::thread> helpers_;
    std::mutex mu_;  // guards gen_, pending_, stop_, batch_
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    uint64_t gen_ = 0;
    int pending_ = 0;
    bool stop_ = false;
    const std::vector<slot_ref>* batch_ = nullptr;
};

// Builds the sequential work items and spreads them over at most `lanes`
// lanes, heaviest first onto the least loaded lane.
std::vector<std::vector<seq_item>> make_lanes(hash_core& core, int32_t lanes) {
    std::vector<seq_item> items;
    for (auto& p : core.plain) {
        seq_item it;
        it.plain = p.digest.get();
        it.weight = algo_weight(p.info->bit);
        items.push_back(std::move(it));
    }
    for (auto& a : core.accs) {
        seq_item it;
        it.acc = a.get();
        it.scratch = hash_digest_open(a->info->plain);
        it.weight = algo_weight(a->info->plain);
        items.push_back(std::move(it));
    }
    std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(lanes, 1)), 1, items.size());
    std::stable_sort(items.begin(), items.end(), [](const seq_item& a, const seq_item& b) { return a.weight > b.weight; });
    std::vector<std::vector<seq_item>> out(n);
    std::vector<double> load(n, 0);
    for (auto& it : items) {
        std::size_t best = std::min_element(load.begin(), load.end()) - load.begin();
        load[best] += it.weight;
        out[best].push_back(std::move(it));
    }
    return out;
}

// "hash_cal": hashes published slots in order until the engine closes (close
// sets the word, then wakes the wait, which then ends at once).
void hash_cal_main(hash_core* core, int32_t lanes) {
    os_thread_set_name("hash_cal");
    {
        lane_group group(*core, make_lanes(*core, lanes));
        mbuf* q = core->queue.get();
        std::vector<slot_ref> batch;
        while (!core->closing.load()) {
            uint64_t len = 0;
            uint8_t* slot = mbuf_peek_wait(q, kIdleWaitMs, &len);
            if (!slot) continue;
            batch.clear();
            int64_t index = core->call_index.load();
            batch.push_back({slot, len, index});
            if (group.has_helpers()) {
                uint64_t bytes = len;
                while (batch.size() < kRunSlots && bytes < kRunBytes) {
                    uint8_t* next = mbuf_peek_ahead_wait(q, batch.size(), 0, &len);
                    if (!next) break;
                    batch.push_back({next, len, index + static_cast<int64_t>(batch.size())});
                    bytes += len;
                }
            }
            group.run(batch);
            core->call_index.fetch_add(static_cast<int64_t>(batch.size()));
            for (std::size_t i = 0; i < batch.size(); ++i) {
                core->consumed.fetch_add(1);
                mbuf_release(q);
            }
        }
    }
}

// A pool task: one or two blocks of a buffer (b->index is the first one's)
// into the accumulators. Two blocks of equal length go through SHA-256
// together, which costs little more than one.
void phash_task(void* arg) {
    auto* b = static_cast<mbuf2_block*>(arg);
    auto* core = static_cast<hash_core*>(b->owner);
    std::span<const uint8_t> data(b->addr, static_cast<std::size_t>(b->len));
    std::span<const uint8_t> first = data.first(std::min<std::size_t>(data.size(), core->block_len));
    std::span<const uint8_t> second = data.subspan(first.size());
    for (auto& acc : core->accs) {
        if (acc->info->plain == HASH_SHA256 && second.size() == first.size()) {
            digest_bytes d1{}, d2{};
            pal_sha256_pair(first, second, std::span<uint8_t, 32>(d1.data(), 32), std::span<uint8_t, 32>(d2.data(), 32));
            core->add_digest(*acc, d1, b->index);
            core->add_digest(*acc, d2, b->index + 1);
            continue;
        }
        auto scratch = hash_digest_open(acc->info->plain);
        core->add_block(*acc, *scratch, first, b->index);
        if (!second.empty()) core->add_block(*acc, *scratch, second, b->index + 1);
    }
    std::lock_guard guard(core->keep_lock);
    core->free_blocks.push_back(b);  // never reallocates: reserved for every buffer
    core->tasks_done.fetch_add(1);
    core->tasks_running.fetch_sub(1);
    core->task_ended_cv.notify_all();
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
}

// Copies text and a NUL into out; the length, or -1 when it does not fit.
int copy_out(const std::string& text, std::span<char> out) {
    if (out.size() < text.size() + 1) return -1;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return static_cast<int>(text.size());
}

}  // namespace

struct file_hash {
    std::unique_ptr<hash_core> core;
    vperror own_err;
    vperror* errp = nullptr;
    int timeout_ms = kDefaultTimeoutMs;
    int64_t block_len = 0;
    int32_t bs_count = 0;
    int32_t max_threads = 0;  // of the sequential mode; 0: by the processors
    int64_t max_len = 0;  // 0 until prepared
    bool use_pool = true;
    bool parallel = false;
    // The input has no size (a pipe, a standard stream): every byte can be
    // read once only, in order, so blocks are never read side by side.
    bool in_order = false;
    bool broken = false;  // a call timed out: the hashing side may still hold the states
    range_reader reader;
    std::string good_state;  // state text after the last successful call

    // Sequential mode.
    os_thread hash_thread;
    // Inline hashing by the caller, for cheap digests or when the queue is
    // missing: pieces read into a buffer that stays in the processor's cache.
    aligned_buf piece;
    std::vector<seq_item> inline_items;

    // Parallel mode.
    thread_pool_ptr own_pool;
    thread_pool* pool = nullptr;
    int64_t buffer_blocks = 2;  // blocks per buffer handed to a task
    // Blocks the caller hashes two at a time: a digest per block and
    // accumulator, SHA-256 side by side instead (its digests null).
    struct pair_item {
        p_acc* acc;
        std::unique_ptr<hash_digest> a, b;
    };
    std::vector<pair_item> pair_items;
    pl_sha256_pair sha256_pair;

    explicit file_hash(const file_hash_param& p) : reader(p.read, p.user, p.on_error, p.fd) {}

    std::string state_text() {
        std::string s;
        for (auto& p : core->plain) {
            if (!s.empty()) s.push_back('\n');
            s += p.info->name;
            s.push_back(' ');
            p.digest->get_ctx(s);
        }
        std::lock_guard guard(core->acc_lock);
        for (auto& a : core->accs) {
            if (!s.empty()) s.push_back('\n');
            s += a->info->name;
            s.push_back(' ');
            a->sum.get_ctx(s);
        }
        return s;
    }

    // Loads a state text; false (logged by the primitive) when a line does
    // not fit. Every selected algorithm needs exactly one line.
    bool load_state(std::string_view text) {
        uint32_t seen = 0;
        while (!text.empty()) {
            std::size_t nl = text.find('\n');
            std::string_view line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
            std::size_t sp = line.find(' ');
            const hash_algo_info* info = sp == std::string_view::npos ? nullptr : hash_algo_find(line.substr(0, sp));
            if (!info || !(core->algos & info->bit) || (seen & info->bit)) {
                LOGE("pal", "state line [%.*s] names no selected algorithm\n", static_cast<int>(line.size()), line.data());
                return false;
            }
            seen |= info->bit;
            std::string_view fields = line.substr(sp + 1);
            bool ok = false;
            for (auto& p : core->plain)
                if (p.info == info) ok = p.digest->set_ctx(fields);
            std::lock_guard guard(core->acc_lock);
            for (auto& a : core->accs)
                if (a->info == info) ok = a->sum.set_ctx(fields);
            if (!ok) return false;
        }
        if (seen != core->algos) {
            LOGE("pal", "state text has no line for [%s]\n", hash_mode_name(core->algos & ~seen));
            return false;
        }
        return true;
    }

    void begin_call() {
        std::lock_guard guard(core->acc_lock);
        for (auto& a : core->accs) a->call_blocks = 0;
    }

    int prepare(int64_t first_len);
    int prepare_inline();
    // The calculations of one call in each mode: the bytes hashed (fewer
    // than len only where the data ends), or -1 with errp filled.
    int64_t cal_sequential(int64_t off, int64_t len);
    // Reads [from, to) of the call that starts at call_off in pieces and
    // hashes them on this thread; the bytes read (fewer only at the end of
    // the data), or -1 with errp filled.
    int64_t hash_inline(int64_t call_off, int64_t from, int64_t to);
    // The two whole blocks at from, read piece by piece alternately and
    // hashed side by side; as hash_inline.
    int64_t hash_inline_pair(int64_t call_off, int64_t from);
    int64_t cal_inline(int64_t off, int64_t len);
    int64_t cal_parallel(int64_t off, int64_t len);
    // -1 with -40: the hashing side made no progress for the time-out; the
    // engine refuses every further call.
    int stalled(const char* side);
    int drain_queue();
};

int file_hash::prepare(int64_t first_len) {
    if (bs_count > 0) {
        max_len = static_cast<int64_t>(bs_count) * block_len;
    } else {
        int64_t blocks = (first_len + block_len - 1) / block_len;
        if (blocks > INT32_MAX) blocks = INT32_MAX;
        bs_count = static_cast<int32_t>(blocks);
        max_len = blocks * block_len;
    }
    {
        std::lock_guard guard(core->acc_lock);
        try {
            for (auto& a : core->accs) a->records.assign(static_cast<std::size_t>(bs_count), digest_bytes{});
        } catch (const std::bad_alloc&) {
            VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
            return -1;
        }
    }
    if (!reader.init_cache()) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
        return -1;
    }
    if (parallel) {
        if (!pool) {
            // The caller hashes too whenever every buffer is out.
            own_pool.reset(thread_pool_init({.thread_count = std::max(online_processors() - 1, 1),
                                             .name = "phash_thread_pool"}));
            if (!own_pool) {
                LOGE("pal", "thread_pool_init failed\n");
                VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
                return -1;
            }
            pool = own_pool.get();
        }
        // One buffer running and one waiting per worker; buffers of two
        // blocks unless a call has only one.
        buffer_blocks = bs_count >= 2 ? 2 : 1;
        int64_t buffers = std::min<int64_t>(std::max(thread_pool_thread_count(pool), 1) + 1,
                                            (bs_count + buffer_blocks - 1) / buffer_blocks);
        core->block_len = block_len;
        core->blocks.reset(mbuf2_init(static_cast<uint64_t>(buffers * buffer_blocks * block_len),
                                      static_cast<uint64_t>(buffer_blocks * block_len)));
        if (!core->blocks) {
            VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
            return -1;
        }
        try {
            std::lock_guard guard(core->keep_lock);
            core->free_blocks.reserve(static_cast<std::size_t>(buffers));
            for (auto& a : core->accs) {
                if (a->info->plain == HASH_SHA256)
                    pair_items.push_back({a.get(), nullptr, nullptr});
                else
                    pair_items.push_back({a.get(), hash_digest_open(a->info->plain), hash_digest_open(a->info->plain)});
            }
        } catch (const std::bad_alloc&) {
            VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
            return -1;
        }
        return prepare_inline();
    }
    if (hashed_inline(core->algos)) return prepare_inline();
    // A few slots, reused: fresh memory for a whole call costs page faults
    // and copies into cold memory.
    int64_t queue_len = std::min<int64_t>(max_len, std::max<int64_t>(kQueueBytes, 4 * block_len));
    core->queue.reset(mbuf_init(static_cast<uint64_t>(queue_len), static_cast<uint64_t>(block_len)));
    if (core->queue) {
        int32_t lanes = std::min<int32_t>(online_processors(), 64);
        if (max_threads > 0) lanes = std::min(lanes, max_threads);
        const int rc = hash_thread.start("hash_cal", 0, [c = core.get(), lanes] { hash_cal_main(c, lanes); });
        if (rc == 0) return 0;
        LOGE("pal", "hash_cal thread not started: %s\n", os_errno_str(rc));
    } else {
        LOGE("pal", "mbuf_init(len=%d) failed\n", static_cast<int>(max_len));
    }
    core->queue.reset();
    return prepare_inline();
}

int file_hash::prepare_inline() {
    piece = aligned_buf(kPieceBytes);
    if (piece.empty()) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
        return -1;
    }
    auto lanes = make_lanes(*core, 1);
    inline_items = std::move(lanes[0]);
    return 0;
}

// Waits until "hash_cal" has hashed everything published; -1 with -40 when
// it makes no progress for the time-out.
int file_hash::drain_queue() {
    return mbuf_drain(core->queue.get(), core->consumed, timeout_ms) ? 0 : stalled("hash_cal");
}

int64_t file_hash::cal_sequential(int64_t off, int64_t len) {
    mbuf* q = core->queue.get();
    mbuf_reset(q);
    core->call_index.store(0);
    int rc = 0;
    int64_t pos = off;
    int64_t end = off + len;
    while (pos < end) {
        int64_t want = std::min(block_len, end - pos);
        uint8_t* slot = mbuf_slot_wait(q, core->consumed, timeout_ms);
        if (!slot) return stalled("hash_cal");
        int64_t n = reader.read_full(slot, static_cast<std::size_t>(want), pos, errp);
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) {
            if (pos == off) {
                VPERROR_SET(errp, QZ_ERR_EOF, nullptr);
                rc = -1;
            }
            break;
        }
        mbuf_alloc_unref(q, static_cast<uint64_t>(n));
        pos += n;
        if (n < want) break;
    }
    if (drain_queue() != 0) return -1;
    return rc != 0 ? -1 : pos - off;
}

int64_t file_hash::hash_inline(int64_t call_off, int64_t from, int64_t to) {
    int64_t pos = from;
    // Pieces need not follow block boundaries: each piece is cut where a
    // block of the call ends, so the "p" sums see the same blocks as in the
    // other modes.
    auto feed = [&](std::span<const uint8_t> data, bool at_end) {
        int64_t rel = pos - call_off;
        while (!data.empty()) {
            int64_t in_block = rel % block_len;
            std::size_t take = static_cast<std::size_t>(std::min<int64_t>(block_len - in_block, std::ssize(data)));
            bool closes = in_block + static_cast<int64_t>(take) == block_len || (at_end && take == data.size());
            for (auto& item : inline_items) item.feed_part(*core, data.first(take), rel / block_len, in_block == 0, closes);
            data = data.subspan(take);
            rel += static_cast<int64_t>(take);
        }
    };
    while (pos < to) {
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(std::ssize(piece), to - pos));
        int64_t n = reader.read_full(piece.data(), want, pos, errp);
        if (n < 0) return -1;
        if (n == 0) {
            // The data ended on a piece boundary inside a block.
            if (int64_t rel = pos - call_off; rel % block_len != 0)
                for (auto& item : inline_items) item.feed_part(*core, {}, rel / block_len, false, true);
            break;
        }
        bool at_end = n < static_cast<int64_t>(want) || pos + n == to;
        feed(std::span<const uint8_t>(piece.data(), static_cast<std::size_t>(n)), at_end);
        pos += n;
        if (n < static_cast<int64_t>(want)) break;
    }
    return pos - from;
}

int64_t file_hash::hash_inline_pair(int64_t call_off, int64_t from) {
    const std::size_t half = piece.size() / 2;
    uint8_t* pa = piece.data();
    uint8_t* pb = pa + half;
    for (auto& item : pair_items) {
        if (item.a) {
            item.a->reset();
            item.b->reset();
        }
    }
    sha256_pair.reset();
    for (int64_t at = 0; at < block_len; at += static_cast<int64_t>(half)) {
        const std::size_t len = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(half), block_len - at));
        int64_t na = reader.read_full(pa, len, from + at, errp);
        if (na < 0) return -1;
        int64_t nb = na == static_cast<int64_t>(len) ? reader.read_full(pb, len, from + block_len + at, errp) : 0;
        if (nb < 0) return -1;
        // The data ends inside the pair: one block after the other then,
        // reading them again; nothing has reached the sums yet.
        if (na < static_cast<int64_t>(len) || nb < static_cast<int64_t>(len))
            return hash_inline(call_off, from, from + 2 * block_len);
        std::span<const uint8_t> a(pa, len), b(pb, len);
        for (auto& item : pair_items) {
            if (item.a) {
                item.a->update(a);
                item.b->update(b);
            } else {
                sha256_pair.update(a, b);
            }
        }
    }
    const int64_t index = (from - call_off) / block_len;
    for (auto& item : pair_items) {
        digest_bytes da{}, db{};
        if (item.a) {
            (void)item.a->final(std::span<uint8_t>(da.data(), item.acc->info->size));
            (void)item.b->final(std::span<uint8_t>(db.data(), item.acc->info->size));
        } else {
            sha256_pair.final(std::span<uint8_t, 32>(da.data(), 32), std::span<uint8_t, 32>(db.data(), 32));
        }
        core->add_digest(*item.acc, da, index);
        core->add_digest(*item.acc, db, index + 1);
    }
    return 2 * block_len;
}

int64_t file_hash::cal_inline(int64_t off, int64_t len) {
    int64_t n = hash_inline(off, off, off + len);
    if (n == 0) {
        VPERROR_SET(errp, QZ_ERR_EOF, nullptr);
        return -1;
    }
    return n;
}

int64_t file_hash::cal_parallel(int64_t off, int64_t len) {
    if (thread_pool_pending(pool) != 0) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "thread_pool must empty");
        return -1;
    }
    {
        // Every task of the last call has ended: all buffers are back.
        std::lock_guard guard(core->keep_lock);
        mbuf2* blocks = core->blocks.get();
        mbuf2_reset(blocks);
        core->free_blocks.clear();
        for (uint64_t i = 0; i < mbuf2_max(blocks); ++i) core->free_blocks.push_back(mbuf2_get_block(blocks));
    }
    auto take_free = [this]() -> mbuf2_block* {
        std::lock_guard guard(core->keep_lock);
        if (core->free_blocks.empty()) return nullptr;
        mbuf2_block* b = core->free_blocks.back();
        core->free_blocks.pop_back();
        return b;
    };
    auto give_back = [this](mbuf2_block* b) {
        std::lock_guard guard(core->keep_lock);
        core->free_blocks.push_back(b);
    };
    int rc = 0;
    int64_t pos = off;
    int64_t end = off + len;
    int64_t index = 0;
    while (pos < end) {
        int64_t want = std::min(block_len, end - pos);
        int64_t n;
        // Towards the end of the range, blocks already handed out are enough
        // to keep the workers busy until the caller is through: the rest are
        // hashed here, so that nobody waits for a long queue at the end.
        const int64_t blocks_left = (end - pos + block_len - 1) / block_len;
        mbuf2_block* b =
            buffer_blocks * (core->tasks_running.load() + 1) < blocks_left ? take_free() : nullptr;
        int64_t blocks = 1;
        if (b) {
            want = std::min(buffer_blocks * block_len, end - pos);
            n = reader.read_full(b->addr, static_cast<std::size_t>(want), pos, errp);
            blocks = (n + block_len - 1) / block_len;
            if (n > 0) {
                b->len = n;
                b->index = index;
                b->owner = core.get();
                core->tasks_running.fetch_add(1);
                if (thead_ctx_create(pool, phash_task, b) != 0) {
                    core->tasks_running.fetch_sub(1);
                    give_back(b);
                    VPERROR_SET(errp, QZ_ERR_NOMEM, "hash task not submitted");
                    rc = -1;
                    break;
                }
            } else {
                give_back(b);
            }
        } else if (end - pos >= 2 * block_len && !in_order) {
            // Every worker has work queued (or will have till the end):
            // rather than wait, hash blocks here, where they stay in the
            // cache between read and digest.
            want = 2 * block_len;
            n = hash_inline_pair(off, pos);
            blocks = (n + block_len - 1) / block_len;
        } else {
            n = hash_inline(off, pos, pos + want);
        }
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) {
            if (pos == off) {
                VPERROR_SET(errp, QZ_ERR_EOF, nullptr);
                rc = -1;
            }
            break;
        }
        index += blocks;
        pos += n;
        if (n < want) break;
    }
    // Wait for the tasks also after a failure: they use the buffers.
    {
        std::unique_lock lock(core->keep_lock);
        uint64_t last = core->tasks_done.load();
        auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (core->tasks_running.load() != 0) {
            if (core->task_ended_cv.wait_until(lock, deadline) != std::cv_status::timeout) continue;
            uint64_t now_done = core->tasks_done.load();
            if (now_done == last) {
                lock.unlock();
                return stalled("phash_thread_pool");
            }
            last = now_done;
            deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        }
    }
    // A worker counts its task until the task function has returned.
    if (thread_pool_wait_idle(pool, timeout_ms) != 0) return stalled("phash_thread_pool");
    return rc != 0 ? -1 : pos - off;
}

int file_hash::stalled(const char* side) {
    LOGE("pal", "%s made no progress for %d ms\n", side, timeout_ms);
    VPERROR_SET(errp, QZ_ERR_TIMEOUT, nullptr);
    broken = true;
    return -1;
}

file_hash* file_hash_open(const file_hash_param& param, vperror* errp) {
    if (param.algos & ~static_cast<uint32_t>(HASH_ALL)) {
        LOGE("pal", "flag=0x%x\n", param.algos);
        VPERROR_SET(errp, QZ_ERR_NOT_SUPPORTED, "flag=0x%x", param.algos);
        return nullptr;
    }
    if (param.algos == 0 || param.block_len <= 0 || param.size < 0 || param.bs_count < 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "algos=0x%x block_len=%lld size=%lld bs_count=%d", param.algos,
                    static_cast<long long>(param.block_len), static_cast<long long>(param.size), param.bs_count);
        return nullptr;
    }
    std::unique_ptr<file_hash> ctx;
    try {
        ctx = std::make_unique<file_hash>(param);
        ctx->core = std::make_unique<hash_core>();
        auto& core = *ctx->core;
        core.algos = param.algos;
        for (const auto& info : hash_algos()) {
            if (!(param.algos & info.bit)) continue;
            if (info.is_p())
                core.accs.push_back(std::make_unique<p_acc>(&info));
            else
                core.plain.push_back({&info, hash_digest_open(info.bit)});
        }
    } catch (const std::bad_alloc&) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
        return nullptr;
    }
    ctx->errp = param.errp ? param.errp : &ctx->own_err;
    ctx->timeout_ms = param.timeout_ms > 0 ? param.timeout_ms : kDefaultTimeoutMs;
    ctx->block_len = param.block_len;
    ctx->bs_count = param.bs_count;
    ctx->use_pool = param.use_pool;
    ctx->pool = param.pool;
    ctx->max_threads = param.max_threads;
    ctx->in_order = param.size == 0;
    // Every plain digest must see the data in order. A digest hashed inline
    // costs less than handing its blocks to workers (a diff hashes both of
    // its sides at once, so the processors are busy anyway).
    ctx->parallel = param.use_pool && (param.algos & HASH_PLAIN) == 0 && !hashed_inline(param.algos);
    if (param.state_text && *param.state_text && !ctx->load_state(param.state_text)) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "saved hash state does not load");
        return nullptr;
    }
    ctx->good_state = ctx->state_text();
    if (ctx->bs_count > 0 && ctx->prepare(0) != 0) {
        vperror_copy(errp, ctx->errp);
        return nullptr;
    }
    return ctx.release();
}

int64_t file_hash_cal(file_hash* ctx, int64_t offset, int64_t length) {
    if (ctx->broken) {
        VPERROR_SET(ctx->errp, QZ_ERR_TIMEOUT, "hash engine stalled in an earlier call");
        return -1;
    }
    if (length <= 0 || offset < 0) {
        VPERROR_SET(ctx->errp, QZ_ERR_PARAM, "offset=%lld len=%lld", static_cast<long long>(offset),
                    static_cast<long long>(length));
        return -1;
    }
    if (ctx->max_len == 0 && ctx->prepare(length) != 0) return -1;
    if (length > ctx->max_len) {
        LOGE("pal", "len=%u > max_len=%u\n", static_cast<unsigned>(length), static_cast<unsigned>(ctx->max_len));
        VPERROR_SET(ctx->errp, QZ_ERR_PARAM, "len=%lld > max_len=%lld", static_cast<long long>(length),
                    static_cast<long long>(ctx->max_len));
        return -1;
    }
    ctx->begin_call();
    ctx->reader.begin(offset + length);
    int64_t n;
    if (ctx->parallel)
        n = ctx->cal_parallel(offset, length);
    else if (ctx->core->queue)
        n = ctx->cal_sequential(offset, length);
    else
        n = ctx->cal_inline(offset, length);
    if (ctx->broken) return -1;
    if (n < 0) {
        // Back to the states of the last good call, so that a retry of the
        // range does not hash its first blocks twice.
        if (!ctx->load_state(ctx->good_state)) LOGE("pal", "hash state not restored after a failed call\n");
        ctx->begin_call();
        return -1;
    }
    ctx->good_state = ctx->state_text();
    return n;
}

int file_hash_state_text(file_hash* ctx, std::span<char> out) { return copy_out(ctx->state_text(), out); }

int file_hash_digest(file_hash* ctx, uint32_t algo, std::span<uint8_t> out) {
    const hash_algo_info* info = hash_algo_find(algo);
    if (!info || !(ctx->core->algos & algo) || out.size() < info->size) return -1;
    if (info->is_p()) {
        std::lock_guard guard(ctx->core->acc_lock);
        for (auto& a : ctx->core->accs)
            if (a->info == info) return a->sum.final(out) ? static_cast<int>(info->size) : -1;
        return -1;
    }
    for (auto& p : ctx->core->plain) {
        if (p.info != info) continue;
        if (!p.digest->final(out)) return -1;
        ctx->good_state = ctx->state_text();
        return static_cast<int>(info->size);
    }
    return -1;
}

int file_hash_block_records(file_hash* ctx, std::span<char> out) {
    std::string s;
    {
        std::lock_guard guard(ctx->core->acc_lock);
        for (auto& a : ctx->core->accs) {
            if (!s.empty()) s.push_back('\n');
            s += a->info->name;
            s.push_back(' ');
            uint64_t n = std::min<uint64_t>(a->call_blocks, a->records.size());
            for (uint64_t i = 0; i < n; ++i) {
                append_hex(s, std::span<const uint8_t>(a->records[i].data(), a->info->size));
                s.push_back('|');
            }
        }
    }
    return copy_out(s, out);
}

const vperror* file_hash_error(const file_hash* ctx) { return ctx->errp; }

int32_t file_hash_bs_count(const file_hash* ctx) { return ctx->max_len ? ctx->bs_count : 0; }

void file_hash_close(file_hash* ctx) {
    if (!ctx) return;
    std::unique_ptr<file_hash> owned(ctx);
    hash_core& core = *ctx->core;
    if (ctx->hash_thread.joinable()) {
        core.closing.store(true);
        mbuf_wake(core.queue.get());
        ctx->hash_thread.join();
    }
    if (ctx->own_pool) {
        // Drops the tasks not started and joins the workers once the
        // running ones have returned.
        ctx->own_pool.reset();
    } else if (ctx->pool) {
        // The caller's pool runs on: every task of this engine, also one
        // still queued after a time-out, must be through with the core.
        std::unique_lock lock(core.keep_lock);
        core.task_ended_cv.wait(lock, [&core] { return core.tasks_running.load() == 0; });
    }
}
