// The terminal behind the keyboard, video and mouse calls: its descriptor and modes, the restore
// on the way out, and the decoding of its input into PC key events and mouse events.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2/conint.h"
#include "os2/os2int.h"

pthread_mutex_t os2_con_lock = PTHREAD_MUTEX_INITIALIZER;
struct termios os2_con_cooked;
bool os2_con_raw;
unsigned os2_con_mouse_opens;
USHORT os2_con_mouse_mask = 0x7f;
volatile sig_atomic_t os2_con_mouse_reporting;
volatile sig_atomic_t os2_con_cursor_hidden;

namespace {

int con_fd = -1;
bool con_fd_tried;
// Set once the snapshot is complete; the restore reads nothing else it could see half written.
volatile sig_atomic_t con_saved_valid;
struct termios con_saved;

// Input not yet decoded; the time its oldest incomplete sequence has waited for the rest.
uint8_t in_buf[512];
size_t in_len;
uint64_t in_partial_since;
bool hung_up;
APIRET hang_up_rc;

constexpr size_t QUEUE = 64;
// Set when the next item's queue is full: the item stays undecoded, and what follows it stays in
// the input buffer and then in the terminal, so that a flood of input is delayed, never lost.
bool held;
KBDKEYINFO keys[QUEUE];
size_t keys_start, keys_count;
MOUEVENTINFO mice[QUEUE];
size_t mice_start, mice_count;
int mouse_efd = -1;
unsigned mouse_buttons; // bit 0 button 1 (left), bit 1 button 2 (right), bit 2 button 3 (middle)

// An escape that stays alone this long is the Esc key, not the start of a sequence.
constexpr uint64_t lone_escape_us = 100000;

// fsState bits.
constexpr USHORT SHIFT = 0x0002, CTRL = 0x0104, ALT = 0x0208;

// PC scan codes of the US layout, by character.
struct scan_row {
	UCHAR first;
	const char *plain, *shifted;
};
const scan_row scan_rows[] = {
	{ 0x02, "1234567890-=", "!@#$%^&*()_+" },
	{ 0x10, "qwertyuiop[]", "QWERTYUIOP{}" },
	{ 0x1e, "asdfghjkl;'`", "ASDFGHJKL:\"~" },
	{ 0x2b, "\\zxcvbnm,./", "|ZXCVBNM<>?" },
};

bool char_scan(unsigned c, UCHAR *scan, bool *shifted)
{
	if (c == ' ') {
		*scan = 0x39;
		*shifted = false;
		return true;
	}
	for (const scan_row &r : scan_rows) {
		for (int s = 0; s < 2; s++) {
			const char *p = strchr(s ? r.shifted : r.plain, (int)c);
			if (c && p) {
				*scan = (UCHAR)(r.first + (p - (s ? r.shifted : r.plain)));
				*shifted = s;
				return true;
			}
		}
	}
	return false;
}

// Grey keys: up, down, right, left, home, end, insert, delete, page up, page down; plain (also
// with shift), with ctrl, with alt.
const UCHAR grey_scan[3][10] = {
	{ 0x48, 0x50, 0x4d, 0x4b, 0x47, 0x4f, 0x52, 0x53, 0x49, 0x51 },
	{ 0x8d, 0x91, 0x74, 0x73, 0x77, 0x75, 0x92, 0x93, 0x84, 0x76 },
	{ 0x98, 0xa0, 0x9d, 0x9b, 0x97, 0x9f, 0xa2, 0xa3, 0x99, 0xa1 },
};
enum { K_UP, K_DOWN, K_RIGHT, K_LEFT, K_HOME, K_END, K_INS, K_DEL, K_PGUP, K_PGDN };

// F1..F12: plain, shift, ctrl, alt.
UCHAR function_scan(int n, int level)
{
	static const UCHAR f11[4][2] = { { 0x85, 0x86 }, { 0x87, 0x88 }, { 0x89, 0x8a }, { 0x8b, 0x8c } };
	static const UCHAR f1[4] = { 0x3b, 0x54, 0x5e, 0x68 };
	return n <= 10 ? (UCHAR)(f1[level] + n - 1) : f11[level][n - 11];
}

void push_key(UCHAR ch, UCHAR scan, USHORT state)
{
	if (keys_count == QUEUE) {
		held = true;
		return;
	}
	KBDKEYINFO &k = keys[(keys_start + keys_count++) % QUEUE];
	memset(&k, 0, sizeof k);
	k.chChar = ch;
	k.chScan = scan;
	k.fsState = state;
	k.fbStatus = 0x40; // final character
	k.time = os2_con_time_ms();
}

// xterm's modifier parameter (1 + bits: 1 shift, 2 alt, 4 ctrl) as fsState.
USHORT modifiers(unsigned m)
{
	if (m < 2)
		return 0;
	m--;
	return (USHORT)((m & 1 ? SHIFT : 0) | (m & 2 ? ALT : 0) | (m & 4 ? CTRL : 0));
}

void push_grey(int key, USHORT state)
{
	int level = state & ALT ? 2 : state & CTRL ? 1 : 0;
	push_key(level == 2 ? 0 : 0xe0, grey_scan[level][key], state);
}

void push_function(int n, USHORT state)
{
	int level = state & ALT ? 3 : state & CTRL ? 2 : state & SHIFT ? 1 : 0;
	push_key(0, function_scan(n, level), state);
}

// One byte that is no part of a sequence, with the modifiers already known (alt after an escape).
void push_plain(uint8_t c, USHORT state)
{
	UCHAR scan;
	bool shifted;
	bool alt = state & ALT;
	if (c == 0x1b) {
		push_key(alt ? 0 : 0x1b, 0x01, state);
	} else if (c == 0x7f || c == 0x08) {
		push_key(alt ? 0 : 0x08, 0x0e, state | (c == 0x08 ? CTRL : 0));
	} else if (c == '\r') {
		push_key(alt ? 0 : '\r', 0x1c, state);
	} else if (c == '\n') {
		push_key(alt ? 0 : '\n', 0x1c, state | CTRL);
	} else if (c == '\t') {
		push_key(alt ? 0 : '\t', 0x0f, state);
	} else if (c == 0) {
		push_key(0, 0x03, state | CTRL);
	} else if (c < 0x20) {
		// Ctrl with a letter or one of @ [ \ ] ^ _.
		char_scan(c < 27 ? 'a' + c - 1 : "[\\]^_"[c - 27], &scan, &shifted);
		push_key(alt ? 0 : c, scan, state | CTRL);
	} else if (char_scan(c, &scan, &shifted)) {
		push_key(alt ? 0 : c, scan, state | (shifted ? SHIFT : 0));
	}
}

void push_mouse(unsigned b, unsigned x, unsigned y, bool release)
{
	if (b & 64)
		return; // wheels have no events here
	static const unsigned button_bit[3] = { 1, 4, 2 }; // left, middle, right
	bool motion = b & 32;
	unsigned which = b & 3;
	if (!motion && which < 3) {
		if (release)
			mouse_buttons &= ~button_bit[which];
		else
			mouse_buttons |= button_bit[which];
	} else if (!motion && which == 3) {
		mouse_buttons = 0; // a release that does not say which button
	}
	USHORT fs = 0;
	for (unsigned i = 0; i < 3; i++)
		if (mouse_buttons & 1u << i)
			fs |= (USHORT)((motion ? 0x02 : 0x04) << 2 * i);
	if (!fs && motion)
		fs = 0x01;
	if (fs && !(fs & os2_con_mouse_mask))
		return;
	if (!os2_con_mouse_opens)
		return;
	if (mice_count == QUEUE) {
		// Decoded again later: the button state above comes out the same.
		held = true;
		return;
	}
	MOUEVENTINFO &e = mice[(mice_start + mice_count++) % QUEUE];
	e.fs = fs;
	e.time = os2_con_time_ms();
	e.row = (SHORT)(y ? y - 1 : 0);
	e.col = (SHORT)(x ? x - 1 : 0);
	uint64_t one = 1;
	if (mouse_efd >= 0 && write(mouse_efd, &one, sizeof one) < 0) {
		// The counter cannot overflow with a queue this short.
	}
}

// Decodes one item at the start of p; the bytes it took, or 0 when it needs more input.
size_t decode(const uint8_t *p, size_t n, bool stale)
{
	uint8_t c = p[0];
	if (c >= 0x80) {
		size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
		if (len == 1)
			return 1; // a stray continuation byte
		if (n < len)
			return stale ? 1 : 0;
		uint32_t u = c & (0x7f >> len);
		for (size_t i = 1; i < len; i++) {
			if ((p[i] & 0xc0) != 0x80)
				return i;
			u = u << 6 | (p[i] & 0x3f);
		}
		if (UCHAR b = cp437_from_unicode(u))
			push_key(b, 0, 0);
		return len;
	}
	if (c != 0x1b) {
		push_plain(c, 0);
		return 1;
	}
	if (n == 1) {
		if (!stale)
			return 0;
		push_plain(0x1b, 0);
		return 1;
	}
	if (p[1] == 'O') {
		if (n == 2) {
			if (!stale)
				return 0;
			push_plain('O', ALT);
			return 2;
		}
		switch (p[2]) {
		case 'A': push_grey(K_UP, 0); break;
		case 'B': push_grey(K_DOWN, 0); break;
		case 'C': push_grey(K_RIGHT, 0); break;
		case 'D': push_grey(K_LEFT, 0); break;
		case 'H': push_grey(K_HOME, 0); break;
		case 'F': push_grey(K_END, 0); break;
		case 'M': push_key('\r', 0xe0, 0); break;
		case 'P': case 'Q': case 'R': case 'S': push_function(p[2] - 'P' + 1, 0); break;
		}
		return 3;
	}
	if (p[1] != '[') {
		if (p[1] == 0x1b) {
			push_plain(0x1b, 0);
			return 1;
		}
		push_plain(p[1], ALT);
		return 2;
	}
	// A control sequence: parameters, intermediates, a final byte.
	size_t i = 2;
	while (i < n && p[i] >= 0x20 && p[i] <= 0x3f)
		i++;
	if (i == n) {
		if (i < 32 && !stale)
			return 0;
		push_plain(0x1b, 0);
		return 1;
	}
	uint8_t final = p[i];
	size_t len = i + 1;
	if (final < 0x40 || final > 0x7e)
		return i; // not a sequence: drop what came before the odd byte
	unsigned param[3] = { 0, 0, 0 };
	unsigned np = 0;
	bool lt = p[2] == '<';
	for (size_t j = lt ? 3 : 2; j < i; j++) {
		if (p[j] >= '0' && p[j] <= '9') {
			if (np < 3 && param[np] < 100000)
				param[np] = param[np] * 10 + (p[j] - '0');
		} else if (p[j] == ';') {
			np++;
		}
	}
	if (lt) {
		if (final == 'M' || final == 'm')
			push_mouse(param[0], param[1], param[2], final == 'm');
		return len;
	}
	if (final == 'M' && i == 2) {
		// The older mouse report: three bytes follow, each 32 above its value.
		if (n < len + 3)
			return stale ? len : 0;
		unsigned b = p[len] - 32u;
		push_mouse(b, p[len + 1] - 32u, p[len + 2] - 32u, (b & 3) == 3 && !(b & 32));
		return len + 3;
	}
	USHORT state = modifiers(param[1]);
	switch (final) {
	case 'A': push_grey(K_UP, state); break;
	case 'B': push_grey(K_DOWN, state); break;
	case 'C': push_grey(K_RIGHT, state); break;
	case 'D': push_grey(K_LEFT, state); break;
	case 'H': push_grey(K_HOME, state); break;
	case 'F': push_grey(K_END, state); break;
	case 'P': case 'Q': case 'R': case 'S': push_function(final - 'P' + 1, state); break;
	case 'Z': push_key(0, 0x0f, SHIFT); break;
	case '~':
		switch (param[0]) {
		case 1: case 7: push_grey(K_HOME, state); break;
		case 2: push_grey(K_INS, state); break;
		case 3: push_grey(K_DEL, state); break;
		case 4: case 8: push_grey(K_END, state); break;
		case 5: push_grey(K_PGUP, state); break;
		case 6: push_grey(K_PGDN, state); break;
		case 11: case 12: case 13: case 14: case 15: push_function((int)param[0] - 10, state); break;
		case 17: case 18: case 19: case 20: case 21: push_function((int)param[0] - 11, state); break;
		case 23: case 24: push_function((int)param[0] - 12, state); break;
		}
		break;
	}
	return len;
}

void decode_buffer(void)
{
	uint64_t now = os2_monotonic_us();
	bool stale = in_len && now - in_partial_since >= lone_escape_us;
	size_t at = 0;
	held = false;
	while (at < in_len) {
		// Only the first item can have waited for the rest: one after it arrived with it.
		size_t k = decode(in_buf + at, in_len - at, stale && !at);
		if (held || !k)
			break;
		at += k;
	}
	memmove(in_buf, in_buf + at, in_len - at);
	if (at || !in_len)
		in_partial_since = now;
	in_len -= at;
}

void make_raw(struct termios *t)
{
	t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
	t->c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | IEXTEN);
	t->c_cc[VMIN] = 1;
	t->c_cc[VTIME] = 0;
}

APIRET set_modes(const struct termios *t)
{
	while (tcsetattr(con_fd, TCSANOW, t)) {
		if (errno != EINTR)
			return os2_error_from_errno(errno);
	}
	return NO_ERROR;
}

} // namespace

ULONG os2_con_time_ms(void)
{
	return (ULONG)(os2_monotonic_us() / 1000);
}

int os2_con_fd_locked(void)
{
	if (!con_fd_tried) {
		con_fd_tried = true;
		con_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
		mouse_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	}
	return con_fd;
}

bool os2_con_save_locked(void)
{
	if (os2_con_fd_locked() < 0)
		return false;
	if (con_saved_valid)
		return true;
	if (tcgetattr(con_fd, &con_saved))
		return false;
	os2_con_cooked = con_saved;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	con_saved_valid = 1;
	return true;
}

APIRET os2_con_enter_raw_locked(void)
{
	if (!os2_con_save_locked())
		return ERROR_INVALID_HANDLE;
	if (os2_con_raw)
		return NO_ERROR;
	struct termios t = os2_con_cooked;
	make_raw(&t);
	APIRET rc = set_modes(&t);
	if (!rc)
		os2_con_raw = true;
	return rc;
}

APIRET os2_con_apply_cooked_locked(void)
{
	if (!os2_con_save_locked())
		return ERROR_INVALID_HANDLE;
	APIRET rc = set_modes(&os2_con_cooked);
	if (!rc)
		os2_con_raw = false;
	return rc;
}

void os2_con_write(const char *bytes, size_t n)
{
	while (n) {
		ssize_t k = write(con_fd, bytes, n);
		if (k < 0) {
			if (errno == EINTR)
				continue;
			return; // the terminal is gone: nothing is left to draw on
		}
		bytes += k;
		n -= (size_t)k;
	}
}

APIRET os2_con_pump_locked(void)
{
	if (os2_con_fd_locked() < 0)
		return ERROR_INVALID_HANDLE;
	while (!hung_up && in_len < sizeof in_buf) {
		pollfd p = { con_fd, POLLIN, 0 };
		if (poll(&p, 1, 0) <= 0 || !p.revents)
			break;
		ssize_t k = read(con_fd, in_buf + in_len, sizeof in_buf - in_len);
		if (k < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (k <= 0) {
			hung_up = true;
			hang_up_rc = k < 0 && errno != EIO ? os2_error_from_errno(errno) : ERROR_GEN_FAILURE;
			break;
		}
		if (!in_len)
			in_partial_since = os2_monotonic_us();
		in_len += (size_t)k;
	}
	decode_buffer();
	return hung_up ? hang_up_rc : NO_ERROR;
}

bool os2_con_held_locked(void)
{
	return held;
}

bool os2_con_pop_key_locked(KBDKEYINFO *key)
{
	if (!keys_count)
		return false;
	*key = keys[keys_start];
	keys_start = (keys_start + 1) % QUEUE;
	keys_count--;
	return true;
}

bool os2_con_pop_mouse_locked(MOUEVENTINFO *event)
{
	uint64_t v;
	if (mouse_efd >= 0 && read(mouse_efd, &v, sizeof v) < 0) {
		// Nothing was pending.
	}
	if (!mice_count)
		return false;
	*event = mice[mice_start];
	mice_start = (mice_start + 1) % QUEUE;
	if (--mice_count) {
		uint64_t one = 1;
		if (write(mouse_efd, &one, sizeof one) < 0) {
			// Cannot overflow.
		}
	}
	return true;
}

int os2_con_mouse_event_fd_locked(void)
{
	return mouse_efd;
}

namespace {

// Async-signal-safe: write and tcsetattr, and the snapshot, which never changes once valid.
void put_back(bool forget)
{
	if (os2_con_mouse_reporting) {
		if (forget)
			os2_con_mouse_reporting = 0;
		os2_con_write(os2_con_mouse_off, sizeof os2_con_mouse_off - 1);
	}
	if (os2_con_cursor_hidden) {
		if (forget)
			os2_con_cursor_hidden = 0;
		os2_con_write(os2_con_cursor_on, sizeof os2_con_cursor_on - 1);
	}
	while (tcsetattr(con_fd, TCSADRAIN, &con_saved) && errno == EINTR)
		;
}

} // namespace

void os2_console_restore(void)
{
	if (con_saved_valid)
		put_back(true);
}

void os2_console_suspend(bool restore)
{
	pthread_mutex_lock(&os2_con_lock);
	if (restore && con_saved_valid)
		put_back(false);
}

void os2_console_resume(void)
{
	if (con_saved_valid) {
		// The modes outside raw mode are put back only when the program changed them: the user
		// may have set the terminal while the program was stopped.
		if (os2_con_raw) {
			struct termios t = os2_con_cooked;
			make_raw(&t);
			set_modes(&t);
		} else if (memcmp(&os2_con_cooked, &con_saved, sizeof con_saved)) {
			set_modes(&os2_con_cooked);
		}
		if (os2_con_mouse_reporting)
			os2_con_write(os2_con_mouse_on, sizeof os2_con_mouse_on - 1);
		if (os2_con_cursor_hidden)
			os2_con_write(os2_con_cursor_off, sizeof os2_con_cursor_off - 1);
	}
	pthread_mutex_unlock(&os2_con_lock);
}

void os2_con_line_read(int fd)
{
	if (!__atomic_load_n(&os2_con_raw, __ATOMIC_RELAXED))
		return;
	struct stat a, b;
	pthread_mutex_lock(&os2_con_lock);
	if (os2_con_raw && !fstat(fd, &a) && !fstat(con_fd, &b) && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev)
		os2_con_apply_cooked_locked();
	pthread_mutex_unlock(&os2_con_lock);
}
