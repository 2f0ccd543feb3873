#include "libpal/env/pcond.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Runs a script against a fresh event: 'S' signal, 'R' reset, '0' a wait
// that must succeed, '-' a wait that must time out.
void run_script(const std::string& script) {
    pcond_ptr ev(pcond_create());
    ASSERT_TRUE(ev);
    for (size_t i = 0; i < script.size(); ++i) {
        switch (script[i]) {
            case 'S': pcond_signal(ev.get()); break;
            case 'R': pcond_reset(ev.get()); break;
            case '0': EXPECT_EQ(pcond_wait(ev.get(), 0), 0) << script << " step " << i; break;
            case '-': EXPECT_EQ(pcond_wait(ev.get(), 5), -2) << script << " step " << i; break;
        }
    }
}

}  // namespace

TEST(EventTest, AutoResetSequences) {
    const char* scripts[] = {
        "-",       // a new event is not signalled
        "S0-",     // a wait consumes the signal
        "SS0-",    // signals do not add up
        "SR-",     // reset withdraws a signal
        "S0S0-",   // and it can be signalled again
        "R-S0",    // reset on a clear event is harmless
    };
    for (const char* s : scripts) run_script(s);
}

TEST(EventTest, NegativeTimeoutActsAsZero) {
    pcond_ptr ev(pcond_create());
    EXPECT_EQ(pcond_wait(ev.get(), -5), -2);
    pcond_signal(ev.get());
    EXPECT_EQ(pcond_wait(ev.get(), -5), 0);
}

// Whether the waiter is already asleep or not when the signal comes, it
// must see it: the flag keeps a signal that nobody waited for.
TEST(EventTest, SignalFromAnotherThreadWakesWaiter) {
    for (int round = 0; round < 50; ++round) {
        pcond_ptr ev(pcond_create());
        int result = 1;
        std::thread waiter([&] { result = pcond_wait(ev.get(), 60000); });
        pcond_signal(ev.get());
        waiter.join();
        EXPECT_EQ(result, 0) << "round " << round;
    }
}
