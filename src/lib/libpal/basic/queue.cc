#include "libpal/basic/queue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include "libpal/env/pcond.h"
#include "liblog/log2.h"

namespace {

// Node of an allocated-node queue. The link comes first so that a node and
// its link are the same address (pointer-interconvertible).
struct queue_node {
    queue_link link;
    void* item;
};
static_assert(offsetof(queue_node, link) == 0);

using steady = std::chrono::steady_clock;

// Whole milliseconds left until deadline, rounded up so that a wait never
// ends just short of it and spins; 0 once it has passed.
int ms_until(steady::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

steady::time_point deadline_after(int timeout_ms) {
    return steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

}  // namespace

#define QUEUE_CHECK(cond, text)                               \
    do {                                                      \
        if (!(cond)) {                                        \
            LOGE("pal", "expr[%s]: assert failed\n", (text)); \
            std::abort();                                     \
        }                                                     \
    } while (0)

struct queue_ctx {
    queue_free_fn free_item = nullptr;
    void* user = nullptr;
    int32_t max_size = 0;  // 0: unbounded
    bool not_alloc_node = false;

    // Items in both lists plus slots reserved by pushes under way. A bounded
    // push reserves its slot with a compare-and-swap before it appends, so
    // the count never exceeds max_size even with many producers.
    std::atomic<int32_t> size{0};

    // Lock order: out_mu before in_mu. Neither is held while waiting on an
    // event or while calling free_item.
    std::mutex in_mu;
    queue_link* in_head = nullptr;  // guarded by in_mu
    queue_link* in_tail = nullptr;  // guarded by in_mu
    std::mutex out_mu;
    queue_link* out_head = nullptr;  // guarded by out_mu

    pcond_ptr not_empty;  // signalled after every push
    pcond_ptr not_full;   // signalled when room appears (bounded queues)

    // The item a link carries; frees the node of an allocated-node queue.
    void* release_link(queue_link* link) const {
        if (not_alloc_node) return link;
        std::unique_ptr<queue_node> node(reinterpret_cast<queue_node*>(link));
        return node->item;
    }

    // Takes the first link of the consumer list, refilling it from the
    // producer list when it has run dry; null when both are empty.
    queue_link* take_first() {
        std::lock_guard out_lock(out_mu);
        if (!out_head) {
            std::lock_guard in_lock(in_mu);
            out_head = in_head;
            in_head = in_tail = nullptr;
        }
        queue_link* link = out_head;
        if (link) out_head = link->next;
        return link;
    }

    bool try_reserve() {
        int32_t s = size.load();
        while (s < max_size) {
            if (size.compare_exchange_weak(s, s + 1)) {
                // Pass the wake-up on: after a clear several producers may
                // be waiting and only one was woken.
                if (s + 1 < max_size) pcond_signal(not_full.get());
                return true;
            }
        }
        return false;
    }

    int reserve_slot(int timeout_ms) {
        if (try_reserve()) return 0;
        if (timeout_ms <= 0) return -2;
        const auto deadline = deadline_after(timeout_ms);
        for (;;) {
            // The event may carry a signal from an earlier pop; the loop
            // re-checks the room itself and waits again for the rest.
            int rc = pcond_wait(not_full.get(), ms_until(deadline));
            if (rc == -1) return -1;
            if (try_reserve()) return 0;
            if (rc == -2 || ms_until(deadline) == 0) return -2;
        }
    }

    void room_made() {
        if (max_size > 0) pcond_signal(not_full.get());
    }
};

queue_ctx* queue_create(void* user, int32_t max_size, bool not_alloc_node, queue_free_fn free_item) {
    if (max_size < 0) {
        LOGE("pal", "queue max_size=%d is negative\n", max_size);
        return nullptr;
    }
    std::unique_ptr<queue_ctx> q;
    try {
        q = std::make_unique<queue_ctx>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    q->free_item = free_item;
    q->user = user;
    q->max_size = max_size;
    q->not_alloc_node = not_alloc_node;
    q->not_empty.reset(pcond_create());
    q->not_full.reset(pcond_create());
    if (!q->not_empty || !q->not_full) return nullptr;
    return q.release();
}

int queue_push_wait(queue_ctx* q, void* item, int timeout_ms) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    QUEUE_CHECK(item != nullptr, "node!=NULL");
    if (q->max_size > 0) {
        if (int rc = q->reserve_slot(timeout_ms); rc != 0) return rc;
    } else {
        q->size.fetch_add(1);
    }

    queue_link* link;
    if (q->not_alloc_node) {
        link = static_cast<queue_link*>(item);
    } else {
        std::unique_ptr<queue_node> node;
        try {
            node = std::make_unique<queue_node>();
        } catch (const std::bad_alloc&) {
            q->size.fetch_sub(1);
            q->room_made();
            return -1;
        }
        node->item = item;
        link = &node.release()->link;  // owned by the list until release_link
    }
    link->next = nullptr;
    {
        std::lock_guard in_lock(q->in_mu);
        if (q->in_tail)
            q->in_tail->next = link;
        else
            q->in_head = link;
        q->in_tail = link;
    }
    pcond_signal(q->not_empty.get());
    return 0;
}

int queue_push(queue_ctx* q, void* item) { return queue_push_wait(q, item, 0); }

void* queue_pop_wait(queue_ctx* q, int timeout_ms) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    queue_link* link = q->take_first();
    if (!link && timeout_ms > 0) {
        const auto deadline = deadline_after(timeout_ms);
        for (;;) {
            // As for the room of a push: a stale signal only costs a re-check.
            int rc = pcond_wait(q->not_empty.get(), ms_until(deadline));
            if (rc == -1) return nullptr;
            link = q->take_first();
            if (link || rc == -2 || ms_until(deadline) == 0) break;
        }
    }
    if (!link) return nullptr;
    void* item = q->release_link(link);
    q->size.fetch_sub(1);
    q->room_made();
    return item;
}

void* queue_pop(queue_ctx* q) { return queue_pop_wait(q, 0); }

int32_t queue_size(queue_ctx* q) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    return q->size.load();
}

bool queue_isfull(queue_ctx* q) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    return q->max_size > 0 && q->size.load() >= q->max_size;
}

bool queue_empty(queue_ctx* q) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    return q->size.load() == 0;
}

namespace {

// Unlinks the node holding item from the list [head, tail]; null when absent.
queue_link* unlink_item(queue_link*& head, queue_link** tail, void* item) {
    queue_link* prev = nullptr;
    for (queue_link* link = head; link; prev = link, link = link->next) {
        if (reinterpret_cast<queue_node*>(link)->item != item) continue;
        (prev ? prev->next : head) = link->next;
        if (tail && *tail == link) *tail = prev;
        return link;
    }
    return nullptr;
}

}  // namespace

int queue_del(queue_ctx* q, void* item) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    QUEUE_CHECK(item != nullptr, "node!=NULL");
    QUEUE_CHECK(!q->not_alloc_node, "ctx->not_alloc_node == FALSE");
    queue_link* link;
    {
        std::lock_guard out_lock(q->out_mu);
        link = unlink_item(q->out_head, nullptr, item);
        if (!link) {
            std::lock_guard in_lock(q->in_mu);
            link = unlink_item(q->in_head, &q->in_tail, item);
        }
    }
    if (!link) return -1;
    q->release_link(link);
    q->size.fetch_sub(1);
    if (q->free_item) q->free_item(q->user, item);
    q->room_made();
    return 0;
}

void queue_clear(queue_ctx* q) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    queue_link* out;
    queue_link* in;
    {
        std::lock_guard out_lock(q->out_mu);
        std::lock_guard in_lock(q->in_mu);
        out = q->out_head;
        in = q->in_head;
        q->out_head = q->in_head = q->in_tail = nullptr;
    }
    // The events are left alone: resetting not_empty here could swallow the
    // signal of a push that runs concurrently, and a stale signal costs a
    // waiter no more than one re-check.
    int32_t dropped = 0;
    for (queue_link* list : {out, in}) {
        while (list) {
            queue_link* next = list->next;
            void* item = q->release_link(list);
            if (q->free_item) q->free_item(q->user, item);
            ++dropped;
            list = next;
        }
    }
    // Count down by what was dropped, not to 0: a push under way has already
    // counted its item and appends it after this.
    q->size.fetch_sub(dropped);
    if (dropped) q->room_made();
}

void queue_close(queue_ctx* q) {
    QUEUE_CHECK(q != nullptr, "hq!=NULL");
    queue_clear(q);
    std::unique_ptr<queue_ctx> owned(q);
}
