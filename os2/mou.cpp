// The mouse: xterm SGR mouse reports of the terminal, decoded with the keyboard's input.
#include <cerrno>
#include <poll.h>

#include "os2/conint.h"
#include "os2/os2int.h"

namespace {

constexpr HMOU mouse_handle = 1;

}

APIRET MouOpen(PCSZ driver, HMOU *mouse)
{
	if (driver)
		return ERROR_INVALID_PARAMETER;
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = os2_con_enter_raw_locked();
	if (!rc) {
		if (!os2_con_mouse_opens++) {
			os2_con_mouse_reporting = 1;
			os2_con_write(os2_con_mouse_on, sizeof os2_con_mouse_on - 1);
		}
		*mouse = mouse_handle;
	}
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}

APIRET MouClose(HMOU mouse)
{
	pthread_mutex_lock(&os2_con_lock);
	APIRET rc = NO_ERROR;
	if (mouse != mouse_handle || !os2_con_mouse_opens) {
		rc = ERROR_INVALID_HANDLE;
	} else if (!--os2_con_mouse_opens) {
		os2_con_write(os2_con_mouse_off, sizeof os2_con_mouse_off - 1);
		os2_con_mouse_reporting = 0;
		MOUEVENTINFO e;
		while (os2_con_pop_mouse_locked(&e))
			;
	}
	pthread_mutex_unlock(&os2_con_lock);
	return rc;
}

APIRET MouSetEventMask(PUSHORT mask, HMOU mouse)
{
	if (mouse != mouse_handle)
		return ERROR_INVALID_HANDLE;
	pthread_mutex_lock(&os2_con_lock);
	os2_con_mouse_mask = *mask;
	pthread_mutex_unlock(&os2_con_lock);
	return NO_ERROR;
}

APIRET MouReadEventQue(MOUEVENTINFO *event, PUSHORT wait, HMOU mouse)
{
	if (mouse != mouse_handle)
		return ERROR_INVALID_HANDLE;
	for (;;) {
		pthread_mutex_lock(&os2_con_lock);
		APIRET rc = os2_con_mouse_opens ? NO_ERROR : ERROR_INVALID_HANDLE;
		bool got = false;
		if (!rc) {
			APIRET pumped = os2_con_pump_locked();
			got = os2_con_pop_mouse_locked(event);
			if (!got)
				rc = pumped;
		}
		// Input held back for a full key queue waits for the keyboard reader, not for the terminal.
		int fd = os2_con_held_locked() ? -1 : os2_con_fd_locked(), efd = os2_con_mouse_event_fd_locked();
		pthread_mutex_unlock(&os2_con_lock);
		if (rc || got)
			return rc;
		if (*wait != MOU_WAIT) {
			event->fs = 0;
			event->time = 0;
			event->row = event->col = 0;
			return NO_ERROR;
		}
		// Until the terminal has input, the keyboard reader has decoded an event, or a kill; a
		// partial sequence is looked at again after a while.
		os2_kill_point();
		pollfd p[3] = { { fd, POLLIN, 0 }, { efd, POLLIN, 0 }, { os2_thread_kill_fd(), POLLIN, 0 } };
		poll(p, p[2].fd >= 0 ? 3 : 2, 50);
	}
}
