// The keyboard: key presses from the terminal in raw mode, the code page and the echo mode.
#include <cerrno>
#include <cstring>
#include <poll.h>

#include "os2/conint.h"
#include "os2/os2int.h"

APIRET KbdCharIn(KBDKEYINFO *key, USHORT wait, HKBD kbd)
{
	if (kbd)
		return ERROR_INVALID_HANDLE;
	for (;;) {
		pthread_mutex_lock(&os2_con_lock);
		APIRET rc = os2_con_enter_raw_locked();
		if (!rc) {
			APIRET pumped = os2_con_pump_locked();
			if (!os2_con_pop_key_locked(key)) {
				memset(key, 0, sizeof *key);
				rc = pumped;
			}
		}
		// Input held back for a full mouse queue waits for the mouse reader, not for the terminal.
		int fd = os2_con_held_locked() ? -1 : os2_con_fd_locked();
		pthread_mutex_unlock(&os2_con_lock);
		if (rc || key->chChar || key->chScan || wait == IO_NOWAIT)
			return rc;
		// Waiting: for input, or for an escape to stand alone long enough to be a key.
		os2_kill_point();
		pollfd p[2] = { { fd, POLLIN, 0 }, { os2_thread_kill_fd(), POLLIN, 0 } };
		poll(p, p[1].fd >= 0 ? 2 : 1, 50);
	}
}

APIRET KbdGetCp(ULONG reserved, PUSHORT code_page, HKBD kbd)
{
	(void)reserved;
	if (kbd)
		return ERROR_INVALID_HANDLE;
	*code_page = 437;
	return NO_ERROR;
}

APIRET KbdGetStatus(KBDINFO *info, HKBD kbd)
{
	if (kbd || info->cb < sizeof(KBDINFO))
		return ERROR_INVALID_PARAMETER;
	pthread_mutex_lock(&os2_con_lock);
	struct termios now;
	bool ok = os2_con_fd_locked() >= 0 && !tcgetattr(os2_con_fd_locked(), &now);
	if (ok) {
		// Outside raw mode the terminal itself tells; inside, the modes raw mode will go back to.
		const struct termios &t = os2_con_raw ? os2_con_cooked : now;
		info->fsMask = (USHORT)((t.c_lflag & ECHO ? KEYBOARD_ECHO_ON : KEYBOARD_ECHO_OFF) | (os2_con_raw ? KEYBOARD_BINARY_MODE : KEYBOARD_ASCII_MODE));
		info->chTurnAround = '\r';
		info->fsInterim = 0;
		info->fsState = 0;
	}
	pthread_mutex_unlock(&os2_con_lock);
	return ok ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET KbdSetStatus(KBDINFO *info, HKBD kbd)
{
	if (kbd || info->cb < sizeof(KBDINFO))
		return ERROR_INVALID_PARAMETER;
	USHORT echo = info->fsMask & (KEYBOARD_ECHO_ON | KEYBOARD_ECHO_OFF);
	if (echo == (KEYBOARD_ECHO_ON | KEYBOARD_ECHO_OFF))
		return ERROR_INVALID_PARAMETER;
	if (!echo)
		return NO_ERROR;
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = ERROR_INVALID_HANDLE;
	if (os2_con_save_locked()) {
		// The terminal as it is now (the program may have been started in any mode) with the new echo.
		if (!os2_con_raw && tcgetattr(os2_con_fd_locked(), &os2_con_cooked))
			rc = os2_error_from_errno(errno);
		else {
			if (echo == KEYBOARD_ECHO_ON)
				os2_con_cooked.c_lflag |= ECHO;
			else
				os2_con_cooked.c_lflag &= ~(tcflag_t)ECHO;
			rc = os2_con_raw ? NO_ERROR : os2_con_apply_cooked_locked();
		}
	}
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}
