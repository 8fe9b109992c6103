// Internals shared by the keyboard, video and mouse calls: the terminal, its modes, and the
// decoding of its input into key and mouse events.
#pragma once

#include <csignal>
#include <pthread.h>
#include <termios.h>

#include "os2/os2.h"

// Guards everything below; never held across a wait that a kill could end.
extern pthread_mutex_t os2_con_lock;

// The terminal's descriptor, opened on first use; -1 when there is none.
int os2_con_fd_locked(void);

// Takes the snapshot of the modes before the first change; false when there is no terminal.
bool os2_con_save_locked(void);
// The modes outside raw mode (the snapshot with the echo setting of KbdSetStatus).
extern struct termios os2_con_cooked;
extern bool os2_con_raw;
// Enters raw mode; then key presses arrive one by one without echo.
APIRET os2_con_enter_raw_locked(void);
APIRET os2_con_apply_cooked_locked(void);

// Writes all bytes to the terminal.
void os2_con_write(const char *bytes, size_t n);

// Mouse reports of any button press or release, and of motion while a button is held (no motion
// reports without); the cursor.
inline constexpr char os2_con_mouse_on[] = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
inline constexpr char os2_con_mouse_off[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
inline constexpr char os2_con_cursor_on[] = "\x1b[?25h";
inline constexpr char os2_con_cursor_off[] = "\x1b[?25l";

// Mouse reporting: on while the mouse is open; the event mask filters the events.
extern unsigned os2_con_mouse_opens;
extern USHORT os2_con_mouse_mask;
extern volatile sig_atomic_t os2_con_mouse_reporting;
extern volatile sig_atomic_t os2_con_cursor_hidden;

// Reads what the terminal has and decodes it into the queues.  A hang-up (end of input or an
// error) is sticky and returned once the queues are empty.
APIRET os2_con_pump_locked(void);
bool os2_con_pop_key_locked(KBDKEYINFO *key);
// True while input waits for room in a queue: the terminal's readiness then says nothing new.
bool os2_con_held_locked(void);
bool os2_con_pop_mouse_locked(MOUEVENTINFO *event);
// Readable while the mouse queue holds events (also after the keyboard reader decoded them).
int os2_con_mouse_event_fd_locked(void);
// Milliseconds of the monotonic clock, for the event records.
ULONG os2_con_time_ms(void);

// Called before a DosRead: a line read from the terminal leaves raw mode.
void os2_con_line_read(int fd);

// The code page 437 byte (0x80..0xFF) of a code point, or 0.
UCHAR cp437_from_unicode(uint32_t u);
