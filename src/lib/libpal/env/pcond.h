// Event: an auto-reset "signalled" flag with a condition variable and a
// time-out, the wake-up primitive of the queue (basic/queue.h).
//
// A signal sets the flag and wakes one waiter; a successful wait consumes
// the flag. A signal given while nobody waits is kept until the next wait,
// so a waiter that checks its condition and then waits cannot miss it. The
// reverse also holds: a waiter may find a flag left over from an earlier
// signal, so callers re-check their own condition after every wake-up.
//
// Ownership: pcond_create hands the event to the caller, who frees it with
// pcond_free (or holds it in a pcond_ptr). Thread rules: signal, reset and
// wait may be called from any number of threads at once; the event's mutex
// is held only inside these calls.
#pragma once

#include <memory>

struct pcond;

// A new event, not signalled, or null when it cannot be created.
pcond* pcond_create();
// Frees the event; null is ignored. No thread may still be waiting on it.
void pcond_free(pcond* ev);

// Sets the flag and wakes one waiter.
void pcond_signal(pcond* ev);
// Clears the flag.
void pcond_reset(pcond* ev);

// Waits until the event is signalled, at most timeout_ms milliseconds (a
// negative time-out counts as 0), and consumes the signal.
// 0: signalled (also when it already was); -2: time-out; -1: the condition
// wait failed otherwise (logged).
[[nodiscard]] int pcond_wait(pcond* ev, int timeout_ms);

struct pcond_deleter {
    void operator()(pcond* ev) const { pcond_free(ev); }
};
using pcond_ptr = std::unique_ptr<pcond, pcond_deleter>;
