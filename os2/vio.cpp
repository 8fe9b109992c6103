// The screen: cells of code page 437 characters and PC attributes drawn on the terminal with
// escape sequences, through a shadow screen so that only changed cells are sent.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>

#include "os2/conint.h"
#include "os2/os2int.h"

namespace {

const uint16_t cp437[256] = {
	0x0020, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
	0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
	0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f,
	0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f,
	0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f,
	0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f,
	0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
	0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302,
	0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
	0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
	0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
	0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
	0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
	0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
	0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
	0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// A cell as the terminal shows it; attr UNKNOWN: never drawn, whatever is there.
constexpr uint16_t UNKNOWN = 0xffff;
struct cell {
	uint8_t ch;
	uint16_t attr;
};
cell *screen;
unsigned screen_cols, screen_rows;

void screen_size_locked(unsigned *cols, unsigned *rows)
{
	struct winsize ws;
	if (os2_con_fd_locked() >= 0 && !ioctl(os2_con_fd_locked(), TIOCGWINSZ, &ws) && ws.ws_col && ws.ws_row) {
		*cols = ws.ws_col;
		*rows = ws.ws_row;
	} else {
		*cols = 80;
		*rows = 25;
	}
}

// The shadow screen at the terminal's present size; a new size forgets what was drawn.
bool screen_locked(void)
{
	if (os2_con_fd_locked() < 0)
		return false;
	unsigned cols, rows;
	screen_size_locked(&cols, &rows);
	if (screen && cols == screen_cols && rows == screen_rows)
		return true;
	cell *s = static_cast<cell *>(malloc(sizeof(cell) * cols * rows));
	if (!s)
		return false;
	for (size_t i = 0; i < (size_t)cols * rows; i++)
		s[i] = { ' ', UNKNOWN };
	free(screen);
	screen = s;
	screen_cols = cols;
	screen_rows = rows;
	return true;
}

void add_utf8(std::string &out, uint32_t u)
{
	if (u < 0x80) {
		out += (char)u;
	} else if (u < 0x800) {
		out += (char)(0xc0 | u >> 6);
		out += (char)(0x80 | (u & 0x3f));
	} else {
		out += (char)(0xe0 | u >> 12);
		out += (char)(0x80 | (u >> 6 & 0x3f));
		out += (char)(0x80 | (u & 0x3f));
	}
}

// PC attribute: foreground bits 0-3 (bit 3 bright), background bits 4-6, bit 7 bright background.
void add_sgr(std::string &out, uint8_t attr)
{
	static const char ansi[8] = { '0', '4', '2', '6', '1', '5', '3', '7' };
	out += "\x1b[0;";
	out += attr & 8 ? "9" : "3";
	out += ansi[attr & 7];
	out += attr & 0x80 ? ";10" : ";4";
	out += ansi[attr >> 4 & 7];
	out += 'm';
}

void add_position(std::string &out, unsigned row, unsigned col)
{
	out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// Changes n cells from (row, col) on, along the rows, and draws those that now differ from what
// the terminal shows.  The terminal's cursor and colours are saved around the drawing, and the
// line wrap is off so that the last cell of the screen does not scroll it.
template <typename change>
APIRET draw_locked(unsigned n, unsigned row, unsigned col, change f)
{
	if (!screen_locked())
		return ERROR_INVALID_HANDLE;
	if (row >= screen_rows || col >= screen_cols)
		return NO_ERROR; // beyond a terminal smaller than the program thinks: nothing to draw
	size_t at = (size_t)row * screen_cols + col, end = (size_t)screen_cols * screen_rows;
	if (n > end - at)
		n = (unsigned)(end - at);
	std::string out;
	size_t next = SIZE_MAX;
	int last_attr = -1;
	for (size_t i = at; i < at + n; i++) {
		cell c = screen[i];
		f(&c, i - at);
		if (c.attr == screen[i].attr && c.ch == screen[i].ch)
			continue;
		if (c.attr == UNKNOWN)
			c.attr = 0x07;
		screen[i] = c;
		if (out.empty())
			out = "\x1b" "7\x1b[?7l";
		if (i != next)
			add_position(out, (unsigned)(i / screen_cols), (unsigned)(i % screen_cols));
		if (c.attr != last_attr) {
			add_sgr(out, (uint8_t)c.attr);
			last_attr = c.attr;
		}
		add_utf8(out, cp437[c.ch]);
		next = i + 1;
	}
	if (!out.empty()) {
		out += "\x1b[?7h\x1b" "8";
		os2_con_write(out.data(), out.size());
	}
	return NO_ERROR;
}

} // namespace

UCHAR cp437_from_unicode(uint32_t u)
{
	for (unsigned i = 0x80; i < 0x100; i++)
		if (cp437[i] == u)
			return (UCHAR)i;
	return 0;
}

APIRET VioWrtCharStr(PCSZ text, USHORT length, USHORT row, USHORT column, HVIO vio)
{
	if (vio)
		return ERROR_INVALID_HANDLE;
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = draw_locked(length, row, column, [text](cell *c, size_t i) {
		c->ch = (uint8_t)text[i];
		if (c->attr == UNKNOWN)
			c->attr = 0x07; // a cell never drawn gets the usual grey on black
	});
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}

APIRET VioWrtNAttr(const BYTE *attribute, USHORT count, USHORT row, USHORT column, HVIO vio)
{
	if (vio)
		return ERROR_INVALID_HANDLE;
	BYTE a = *attribute;
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = draw_locked(count, row, column, [a](cell *c, size_t) { c->attr = a; });
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}

APIRET VioSetCurPos(USHORT row, USHORT column, HVIO vio)
{
	if (vio)
		return ERROR_INVALID_HANDLE;
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = ERROR_INVALID_HANDLE;
	if (screen_locked()) {
		std::string out;
		add_position(out, row < screen_rows ? row : screen_rows - 1, column < screen_cols ? column : screen_cols - 1);
		os2_con_write(out.data(), out.size());
		rc = NO_ERROR;
	}
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}

APIRET VioGetCurType(VIOCURSORINFO *info, HVIO vio)
{
	if (vio)
		return ERROR_INVALID_HANDLE;
	pthread_mutex_lock(&os2_con_lock);
	bool ok = os2_con_fd_locked() >= 0;
	pthread_mutex_unlock(&os2_con_lock);
	if (!ok)
		return ERROR_INVALID_HANDLE;
	info->yStart = 14;
	info->cEnd = 15;
	info->cx = 1;
	info->attr = os2_con_cursor_hidden ? 0xffff : 0;
	return NO_ERROR;
}

APIRET VioSetCurType(VIOCURSORINFO *info, HVIO vio)
{
	if (vio)
		return ERROR_INVALID_HANDLE;
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = ERROR_INVALID_HANDLE;
	// The restore shows a cursor that was hidden, so the snapshot must exist before it is.
	if (os2_con_save_locked()) {
		bool hide = info->attr == 0xffff;
		os2_con_cursor_hidden = hide;
		const char *s = hide ? os2_con_cursor_off : os2_con_cursor_on;
		os2_con_write(s, strlen(s));
		rc = NO_ERROR;
	}
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}

APIRET VioGetMode(VIOMODEINFO *info, HVIO vio)
{
	if (vio)
		return ERROR_INVALID_HANDLE;
	if (info->cb < offsetof(VIOMODEINFO, hres))
		return ERROR_INVALID_PARAMETER;
	pthread_mutex_lock(&os2_con_lock);
	bool ok = os2_con_fd_locked() >= 0;
	unsigned cols = 0, rows = 0;
	if (ok)
		screen_size_locked(&cols, &rows);
	pthread_mutex_unlock(&os2_con_lock);
	if (!ok)
		return ERROR_INVALID_HANDLE;
	USHORT cb = info->cb < sizeof *info ? info->cb : (USHORT)sizeof *info;
	memset(reinterpret_cast<char *>(info) + 2, 0, cb - 2u);
	info->fbType = 1; // text
	info->color = 4;  // 16 colours
	info->col = (USHORT)cols;
	info->row = (USHORT)rows;
	return NO_ERROR;
}

APIRET VioGetCp(ULONG reserved, PUSHORT code_page, HVIO vio)
{
	(void)reserved;
	if (vio)
		return ERROR_INVALID_HANDLE;
	*code_page = 437;
	return NO_ERROR;
}
