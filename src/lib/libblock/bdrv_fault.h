// TEST DEVICE. Fault injection for the copy engine's damaged-media and
// retry paths, in the manner of QEMU's blkdebug: a file opened through the
// file driver whose chosen sectors fail with a chosen status code.
//
// It is not registered by default. bd_init registers it when the
// environment has QZ_BLOCK_FAULT=1 (so the real binary can use it), and
// tests register it with bd_register_drv(&bdrv_fault). Without it a
// "fault://" name is refused like any scheme without a driver.
//
// Name: fault://<path>?<parameters>, e.g.
//   QZ_BLOCK_FAULT=1 qzdd if='fault:///tmp/disk.img?bad=1000-1007&code=-250' of=out.img
//   fault://rel/disk.img?fail_nth=3&fail_code=-254
// <path> is everything after "fault://" up to the query (absolute paths
// therefore start with a third slash). Parameters (all optional):
//   bad=A-B,C,...  sectors (of the device's sector size) that fail every
//                  read and write touching them, as ranges or single numbers
//   code=N         status code of those failures (negative; default -250
//                  "Device i/o error.")
//   fail_nth=N     the N-th transfer (reads and writes, counted from 1) of
//                  this name fails once per process; the count survives
//                  close and reopen, so a reopen-and-retry succeeds
//   fail_code=N    status code of that failure (default: code)
//   hash_algos=N   the answer to BLOCK_GET_HASH_ALGO (default: every
//                  algorithm), as a server offering fewer would give; a
//                  negative value makes the query fail
//   wlog=PATH      appends "offset length" for every write that reached
//                  the file, so a test can see what a job wrote
//   heal=N         a bad sector works again once N transfers touching it
//                  have failed (counted per opening), as a weak sector a
//                  later rescue pass may still read; 0 (the default): never
//   corrupt=A-B,C  sectors whose reads succeed with every byte inverted, as
//                  a disk that returns wrong data without an error (writes
//                  land unchanged)
// Every other parameter (sector_size, sector_off, flags...) works as on a
// plain file. A transfer that touches a bad sector fails as a whole, as a
// real disk's request does; the caller narrows it down by reading less.
//
// The process-wide transfer counts are kept under a lock; devices follow
// the layer's one-thread-per-device rule.
#pragma once

#include "libblock/block.h"

extern const drv bdrv_fault;

// Forgets every fail_nth count (tests that reuse a name).
void bdrv_fault_reset_counts();
