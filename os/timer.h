// The timer thread: wakes wait lists when the monotonic clock reaches their deadline.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "os/thread.h"

struct list;

// Links entry (a wait entry's list link) into the wait list of the deadline (microseconds of the
// monotonic clock); *mutex_to_lock receives the mutex that guards that list. Fails only when a
// new deadline cannot be recorded.
bool timer_register_wait(uint64_t deadline, mutex **mutex_to_lock, struct list *entry, mayfail_t mayfail);

void timer_init(void);
void timer_done(void);

