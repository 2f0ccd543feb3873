// Queue of item pointers with an optional capacity and blocking push and pop.
//
// Items come out in the order they went in. A queue with max_size > 0 holds
// at most max_size items; a push to a full queue waits for room up to its
// time-out. A pop from an empty queue waits for an item up to its time-out.
//
// Two node forms:
//  - allocated nodes (not_alloc_node false): the queue allocates a small
//    node per item; items are opaque pointers of any kind.
//  - intrusive (not_alloc_node true): no allocation. Each item must be a
//    standard-layout object whose first member is a queue_link; the queue
//    uses that link while the item is queued, and the item must not be in
//    any other queue meanwhile.
//
// Ownership: the queue owns the items it holds only in the sense that it
// hands every item it discards (queue_del, queue_clear, queue_close) to
// free_item(user, item) when free_item is set; a popped item belongs to the
// caller again. queue_create hands the queue to the caller, who ends it
// with queue_close (or holds it in a queue_ptr).
//
// Thread rules: every call may be made from any thread at any time, except
// queue_close, which must be the last call. Producers append to their own
// list under one mutex; consumers take from a second list that is refilled
// by swapping in the whole producer list, under a separate consumer mutex.
// So producers and a consumer meet on a lock only at the swap, and several
// consumers (or a queue_del from another thread) stay safe.
//
// Misuse (a null queue, a null item, queue_del on an intrusive queue) is a
// programming error: it is logged and the process aborts.
#pragma once

#include <cstdint>
#include <memory>

// The link word at the start of every item of an intrusive queue.
struct queue_link {
    queue_link* next;
};

// Called for each item the queue discards; user is the queue's user pointer.
using queue_free_fn = void (*)(void* user, void* item);

struct queue_ctx;

// A new empty queue, or null (allocation failure, negative max_size).
// max_size 0 means unbounded.
queue_ctx* queue_create(void* user, int32_t max_size, bool not_alloc_node, queue_free_fn free_item);

// Appends item. When the queue is full, waits up to timeout_ms for room.
// 0: queued; -2: still full when the time ran out; -1: the wait failed, or
// a node could not be allocated.
[[nodiscard]] int queue_push_wait(queue_ctx* q, void* item, int timeout_ms);
[[nodiscard]] int queue_push(queue_ctx* q, void* item);

// Takes the oldest item. When the queue is empty, waits up to timeout_ms for
// one; null when there is none by then.
void* queue_pop_wait(queue_ctx* q, int timeout_ms);
void* queue_pop(queue_ctx* q);

// Items held, including one whose push is under way.
int32_t queue_size(queue_ctx* q);
// False for an unbounded queue.
bool queue_isfull(queue_ctx* q);
bool queue_empty(queue_ctx* q);

// Removes item wherever it waits in the queue and hands it to free_item.
// 0, or -1 when it is not in the queue. Allocated-node queues only.
[[nodiscard]] int queue_del(queue_ctx* q, void* item);

// Discards every item (each handed to free_item) and wakes a producer that
// waits for room.
void queue_clear(queue_ctx* q);

// queue_clear, then frees the queue.
void queue_close(queue_ctx* q);

struct queue_deleter {
    void operator()(queue_ctx* q) const { queue_close(q); }
};
using queue_ptr = std::unique_ptr<queue_ctx, queue_deleter>;
