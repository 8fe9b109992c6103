// The console: keyboard and mouse packets, drawing records, terminal attributes and size.
#include <cstring>

#include "os/addrlock.h"
#include "os/os.h"
#include "os/thread.h"
#include "os2/os2.h"

namespace {

// Reports the error and returns false, so that a bool caller can return its result directly;
// os_read_console_packet ignores the result and returns -1 itself.
bool not_console(mayfail_t mayfail)
{
	fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), mayfail, "attempting to use packet console on non-console");
	return false;
}

bool report(APIRET rc, mayfail_t mayfail, const char *format)
{
	// The decoded error text is the only argument, so format needs exactly one %s.
	error_value e = error_from_os2(ERROR_CLASS_SYSTEM, rc);
	fatal_mayfail(e, mayfail, format, error_decode(e));
	return false;
}

// Hands out a block's packet; its thread then reads the next one.
int take_packet(io_block *b, int32_t packet[8])
{
	memcpy(packet, b->packet, sizeof b->packet);
	// The caller holds the handle's lock. The flag is cleared before the post because the thread
	// goes on waiting for as long as it finds packet_ready set.
	b->packet_ready = 0;
	APIRET rc = DosPostEventSem(b->event);
	if (rc && rc != ERROR_ALREADY_POSTED && rc != ERROR_TOO_MANY_POSTS)
		internal(file_line, "DosPostEventSem returned an error: %lu", rc);
	return 1;
}

int32_t word_at(const char *records, size_t at)
{
	// Copied as bytes, since a record may start at an address that is not aligned for int32_t.
	int32_t w;
	memcpy(&w, records + at, 4);
	return w;
}

// The whole stream is checked before anything is drawn: program data never makes the platform
// read past its end.
bool records_valid(const char *records, size_t length)
{
	size_t at = 0;
	for (;;) {
		// The position never exceeds length, so the subtraction cannot wrap. A stream that runs
		// out before a record of type 1 is invalid, and so is an empty one.
		if (length - at < 4)
			return false;
		size_t size;
		switch (word_at(records, at)) {
		case 1:
			return true;
		case 2: {
			if (length - at < 16)
				return false;
			int32_t n = word_at(records, at + 12);
			// Dividing the space that is left avoids an overflow in 8 * n: with 40 bytes left, (40
			// - 16) / 8 allows 3 cells, and n = 4 is rejected.
			if (n < 0 || (size_t)n > (length - at - 16) / 8)
				return false;
			size = 16 + 8 * (size_t)n;
			break;
		}
		case 3:
			size = 12;
			break;
		case 4:
			size = 8;
			break;
		default:
			return false;
		}
		if (length - at < size)
			return false;
		at += size;
	}
}

// A screen coordinate of a record; false when it cannot be on any screen.
bool coordinate(int64_t v, USHORT *out)
{
	if (v < 0 || v > 0xffff)
		return false;
	*out = (USHORT)v;
	return true;
}

} // namespace

// Returns 1 with a packet, -2 when none has arrived yet and -1 after an error. It does not wait
// for a key or a mouse event; the two I/O threads do that and leave one packet each in their
// blocks.
int os_read_console_packet(os_handle *h, int32_t packet[8], mayfail_t mayfail)
{
	if (h->type != OS_HANDLE_CHAR_DEVICE || (h->flags & OS_O_ACCMODE) == OS_O_WRONLY) {
		not_console(mayfail);
		return -1;
	}
	mutex *m = address_get_mutex(h, 0);
	mutex_lock(m);
	// os2_terminate_packet_mode returns with the lock released, so the mode is tested again after
	// relocking: another thread may have switched it back meanwhile.
	while (!h->packet_mode) {
		// Buffered stream input is discarded: the keys now come one by one.
		h->packet_mode = 1;
		os2_terminate_packet_mode(h);
		mutex_lock(m);
	}
	if (!os2_ensure_read_thread(h, mayfail)) {
		mutex_unlock(m);
		return -1;
	}
	// Without a mouse the keys still come; the mouse is tried again on the next call.
	os2_ensure_mouse_thread(h, MAYFAIL_SILENT);
	int r = -2;
	// A key goes before a mouse event, and a packet that is ready goes before an error of either
	// thread.
	if (h->rd.packet_ready) {
		r = take_packet(&h->rd, packet);
	} else if (h->ms.packet_ready) {
		r = take_packet(&h->ms, packet);
	} else if (h->rd.error || h->ms.error) {
		// The code is copied while the lock is held, so that the report can be made after
		// unlocking.
		APIRET rc = h->rd.error ? h->rd.error : h->ms.error;
		const char *format = h->rd.error ? "can't read keyboard packet: %s" : "can't read mouse packet: %s";
		mutex_unlock(m);
		report(rc, mayfail, format);
		return -1;
	}
	mutex_unlock(m);
	return r;
}

bool os_write_console_packet(os_handle *h, const char *records, size_t length, mayfail_t mayfail)
{
	if (h->type != OS_HANDLE_CHAR_DEVICE || (h->flags & OS_O_ACCMODE) == OS_O_RDONLY)
		return not_console(mayfail);
	if (!records_valid(records, length)) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), mayfail, "invalid console draw records");
		return false;
	}
	char *buffer = static_cast<char *>(os2_alloc_buffer(4096));
	if (!buffer) {
		fatal_mayfail(error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0), mayfail, "out of memory for write console buffer");
		return false;
	}
	size_t at = 0;
	APIRET rc = NO_ERROR;
	const char *failed = nullptr;
	for (;;) {
		int32_t type = word_at(records, at);
		if (type == 1)
			break;
		if (type == 2) {
			int32_t x = word_at(records, at + 4), y = word_at(records, at + 8), n = word_at(records, at + 12);
			const char *cells = records + at + 16;
			// Draws run by run: with x = 10 and attributes 7, 7, 7, 4, 4 the first pass writes 3
			// cells at column 10 and the second 2 cells at column 13. The first cell of a run
			// matches its own attribute, so len is at least 1 and the loop advances.
			for (int32_t i = 0; i < n && !rc;) {
				// A run of one attribute, at most as long as the buffer.
				uint8_t attr = (uint8_t)word_at(cells, 8 * (size_t)i + 4);
				int32_t len = 0;
				while (i + len < n && len < 4096 && (uint8_t)word_at(cells, 8 * (size_t)(i + len) + 4) == attr) {
					buffer[len] = (char)word_at(cells, 8 * (size_t)(i + len));
					len++;
				}
				USHORT row, col;
				// Cells that lie beyond any screen are not drawn.
				if (coordinate(y, &row) && coordinate((int64_t)x + i, &col)) {
					rc = VioWrtCharStr(buffer, (USHORT)len, row, col, 0);
					if (rc)
						failed = "VioWrtCharStr failed: %s";
					else if ((rc = VioWrtNAttr(&attr, (USHORT)len, row, col, 0)))
						failed = "VioWrtNAttr failed: %s";
				}
				i += len;
			}
			// The steps here must equal the record sizes that records_valid used, or the next type
			// would be read from the middle of a record.
			at += 16 + 8 * (size_t)n;
		} else if (type == 3) {
			USHORT row, col;
			int32_t x = word_at(records, at + 4), y = word_at(records, at + 8);
			if (coordinate(y, &row) && coordinate(x, &col) && (rc = VioSetCurPos(row, col, 0)))
				failed = "VioSetCurPos failed: %s";
			at += 12;
		} else {
			VIOCURSORINFO ci;
			if ((rc = VioGetCurType(&ci, 0))) {
				failed = "VioGetCurType failed: %s";
			} else {
				// Only the attribute is changed, so the cursor keeps the shape just queried;
				// 0xffff hides it.
				ci.attr = word_at(records, at + 4) ? 0 : 0xffff;
				if ((rc = VioSetCurType(&ci, 0)))
					failed = "VioSetCurType failed: %s";
			}
			at += 8;
		}
		// The first failure ends the drawing, but records drawn before it stay on the screen.
		// Leaving by break lets the buffer be freed on this path too.
		if (rc)
			break;
	}
	os2_free_buffer(buffer);
	if (rc)
		return report(rc, mayfail, failed);
	return true;
}

uint32_t os_charset(void)
{
	USHORT cp;
	// Code page 437 is the fallback when the query fails.
	return VioGetCp(0, &cp, 0) ? 437 : cp;
}

bool os_tcgetattr(os_handle *, os_termios_t *attributes, mayfail_t mayfail)
{
	KBDINFO info;
	info.cb = sizeof info;
	APIRET rc = KbdGetStatus(&info, 0);
	if (rc)
		return report(rc, mayfail, "KbdGetStatus returned an error: %s");
	*attributes = info.fsMask & KEYBOARD_ECHO_OFF ? 2 : 0;
	return true;
}

bool os_tcsetattr(os_handle *, const os_termios_t *attributes, mayfail_t mayfail)
{
	KBDINFO info;
	info.cb = sizeof info;
	APIRET rc = KbdGetStatus(&info, 0);
	if (rc)
		return report(rc, mayfail, "KbdGetStatus returned an error: %s");
	// Bit 2 of the attributes means that echo is off, as in os_tcgetattr. Both echo flags are
	// cleared first because they are opposites and exactly one must be set; the other mask bits
	// stay as queried.
	info.fsMask = (USHORT)((info.fsMask & ~(KEYBOARD_ECHO_ON | KEYBOARD_ECHO_OFF)) | (*attributes & 2 ? KEYBOARD_ECHO_OFF : KEYBOARD_ECHO_ON));
	rc = KbdSetStatus(&info, 0);
	if (rc)
		return report(rc, mayfail, "KbdSetStatus returned an error: %s");
	return true;
}

void os_tcflags(os_termios_t *attributes, unsigned flags)
{
	*attributes = flags;
}

bool os_tty_size(os_handle *, int32_t *columns, int32_t *rows, int32_t *third, int32_t *fourth, mayfail_t mayfail)
{
	VIOMODEINFO mode;
	mode.cb = 34;
	APIRET rc = VioGetMode(&mode, 0);
	if (rc)
		return report(rc, mayfail, "can't get tty size: %s");
	*columns = mode.col;
	*rows = mode.row;
	*third = 0;
	*fourth = 0;
	return true;
}
