// The tick thread: advances the tick stamp every tick_us microseconds.
#pragma once

#include <cstdint>

// Word 0 of the upcall vector; the tick thread is its only writer, readers compare snapshots.
extern uint32_t *tick_stamp_ptr;

void tick_init(void);
void tick_done(void);
// While suspended (every scheduler node idle) the stamp stops after one more step.
void tick_suspend(void);
void tick_resume(void);
