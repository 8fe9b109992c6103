// Exception handlers over POSIX signals, the deferral of termination by must-complete sections,
// the console's restore on the way out by any signal that ends the process, and its restore and
// re-apply around a stop.
#include <cerrno>
#include <csignal>
#include <pthread.h>

#include "os2/os2int.h"

static EXCEPTIONREGISTRATIONRECORD *chain;
static pthread_mutex_t chain_mutex = PTHREAD_MUTEX_INITIALIZER;
static const int handled_signals[] = { SIGINT, SIGTERM, SIGQUIT };
// The other signals that end a process by default. Those sent from outside
// go to the signal thread like the handled ones and wait for must-complete
// sections; the real-time signals are added at run time.
static const int ending_signals[] = { SIGHUP, SIGALRM, SIGUSR1, SIGUSR2, SIGPWR, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGSTKFLT };
// Those raised by the thread itself (a fault, abort) stay with that thread and
// end the process at once: a fault cannot wait, and a handler that returns
// into a working thread is not safe under an emulator (see signal_catcher).
// A write past the file size limit is no fault: SIGXFSZ is ignored, and the
// write fails (EFBIG) as on a full disk.
static const int fault_signals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT };

// Stop and continue, which the signal thread waits for itself (a handler could not take the
// console's lock): the terminal is put back before the process stops and the program's modes are
// applied again when it continues.  One the parent ignores stays ignored.
static void waited_signals(sigset_t *set)
{
	sigemptyset(set);
	static const int waited[] = { SIGTSTP, SIGCONT };
	for (int s : waited) {
		struct sigaction old;
		if (!sigaction(s, nullptr, &old) && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
			sigaddset(set, s);
	}
}

// The set of the signals routed to the signal thread's handlers.
static void routed_signals(sigset_t *set)
{
	sigemptyset(set);
	for (int s : handled_signals)
		sigaddset(set, s);
	for (int s : ending_signals)
		sigaddset(set, s);
	for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
		sigaddset(set, s);
}

static void terminate_by(int sig)
{
	os2_console_restore();
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	// Inside the handler the signal stays blocked, so it is delivered when the handler returns.
	raise(sig);
	pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Async-signal-safe: terminate now, or leave the signal for the last must-complete section to end.
static void terminate_or_defer(int sig)
{
	uint32_t w = __atomic_load_n(&os2_must_complete_word, __ATOMIC_SEQ_CST);
	for (;;) {
		if (w & OS2_MUST_COMPLETE_DYING)
			return;
		if (!(w & 0xffff)) {
			// Marked first, so that no section starts between the test and the end.
			if (__atomic_compare_exchange_n(&os2_must_complete_word, &w, w | OS2_MUST_COMPLETE_DYING, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
				terminate_by(sig);
			else
				continue;
			return;
		}
		if (w >> 16)
			return; // one termination is already waiting
		if (__atomic_compare_exchange_n(&os2_must_complete_word, &w, (w & 0xffff) | (uint32_t)sig << 16, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return;
	}
}

void os2_must_complete_released(void)
{
	uint32_t w = __atomic_load_n(&os2_must_complete_word, __ATOMIC_SEQ_CST);
	for (;;) {
		if ((w & 0xffff) || !(w >> 16) || (w & OS2_MUST_COMPLETE_DYING))
			return; // a new section has started: its end delivers the signal
		if (__atomic_compare_exchange_n(&os2_must_complete_word, &w, OS2_MUST_COMPLETE_DYING, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			terminate_by((int)(w >> 16 & 0xff));
			return;
		}
	}
}

// Every signal that ends the process puts the console back first, then ends
// it as the signal would, so that the exit status shows the signal.
static void ending_handler(int sig)
{
	for (int s : fault_signals) {
		if (s == sig) {
			terminate_by(sig);
			return;
		}
	}
	int saved_errno = errno;
	terminate_or_defer(sig);
	errno = saved_errno;
}

// Installed once, for the signals that still have their default action
// (one the parent ignores stays ignored; one that a tool such as a sanitizer
// took stays with it).
static void install_ending_handlers(void)
{
	struct sigaction sa = {};
	sa.sa_handler = ending_handler;
	sa.sa_flags = SA_RESTART;
	routed_signals(&sa.sa_mask);
	auto install = [&](int s) {
		struct sigaction old;
		if (!sigaction(s, nullptr, &old) && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
			sigaction(s, &sa, nullptr);
	};
	for (int s : ending_signals)
		install(s);
	for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
		install(s);
	for (int s : fault_signals)
		install(s);
}

static void signal_handler(int sig)
{
	int saved_errno = errno;
	EXCEPTIONREPORTRECORD report = {};
	report.ExceptionNum = XCPT_SIGNAL;
	report.cParameters = 1;
	report.ExceptionInfo[0] = sig == SIGINT ? XCPT_SIGNAL_INTR : sig == SIGTERM ? XCPT_SIGNAL_KILLPROC : XCPT_SIGNAL_BREAK;
	for (EXCEPTIONREGISTRATIONRECORD *r = __atomic_load_n(&chain, __ATOMIC_ACQUIRE); r; r = r->prev_structure) {
		if (r->ExceptionHandler(&report, r, nullptr, nullptr) == XCPT_CONTINUE_EXECUTION) {
			errno = saved_errno;
			return;
		}
	}
	terminate_or_defer(sig);
	errno = saved_errno;
}

APIRET DosSetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *registration)
{
	if (!registration || !registration->ExceptionHandler)
		return ERROR_INVALID_PARAMETER;
	pthread_mutex_lock(&chain_mutex);
	bool first = !chain;
	registration->prev_structure = chain;
	__atomic_store_n(&chain, registration, __ATOMIC_RELEASE);
	if (first) {
		struct sigaction sa = {};
		sa.sa_handler = signal_handler;
		sa.sa_flags = SA_RESTART;
		sigemptyset(&sa.sa_mask);
		for (int s : handled_signals)
			sigaddset(&sa.sa_mask, s);
		for (int s : handled_signals)
			sigaction(s, &sa, nullptr);
		signal(SIGPIPE, SIG_IGN);
		signal(SIGXFSZ, SIG_IGN);
	}
	pthread_mutex_unlock(&chain_mutex);
	return NO_ERROR;
}

APIRET DosUnsetExceptionHandler(EXCEPTIONREGISTRATIONRECORD *registration)
{
	pthread_mutex_lock(&chain_mutex);
	EXCEPTIONREGISTRATIONRECORD **p = &chain;
	while (*p && *p != registration)
		p = &(*p)->prev_structure;
	if (!*p) {
		pthread_mutex_unlock(&chain_mutex);
		return ERROR_INVALID_PARAMETER;
	}
	__atomic_store_n(p, registration->prev_structure, __ATOMIC_RELEASE);
	if (!chain) {
		struct sigaction sa = {};
		sa.sa_handler = SIG_DFL;
		sigemptyset(&sa.sa_mask);
		for (int s : handled_signals)
			sigaction(s, &sa, nullptr);
	}
	pthread_mutex_unlock(&chain_mutex);
	return NO_ERROR;
}

// A stop puts the terminal back first; a continue, also one after a stop that did not come
// through here (SIGSTOP), applies the program's modes again.  The routed signals stay blocked
// meanwhile: a handler that ended the process in the middle would leave the terminal half set.
static void stop_or_continue(int sig, const sigset_t *routed, const sigset_t *waited)
{
	sigset_t old;
	pthread_sigmask(SIG_BLOCK, routed, &old);
	os2_console_suspend(sig == SIGTSTP);
	if (sig == SIGTSTP) {
		// The default action, on this thread, the only one that takes the signal: the unblock
		// returns once the process continues (at once in an orphaned process group).
		sigset_t tstp;
		sigemptyset(&tstp);
		sigaddset(&tstp, SIGTSTP);
		raise(SIGTSTP);
		pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
		pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
		// The continue that ended the stop asks for nothing more.
		if (sigismember(waited, SIGCONT)) {
			sigset_t cont;
			sigemptyset(&cont);
			sigaddset(&cont, SIGCONT);
			struct timespec now = {};
			sigtimedwait(&cont, nullptr, &now);
		}
	}
	os2_console_resume();
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The thread that takes the console signals: every other thread blocks them, so that a handler
// never interrupts a thread in the middle of its work (an emulator may not restore the
// interrupted thread's thread-local storage, and the runtime's threads need not be re-entrant).
static void *signal_catcher(void *)
{
	sigset_t routed, waited;
	routed_signals(&routed);
	waited_signals(&waited);
	pthread_sigmask(SIG_UNBLOCK, &routed, nullptr);
	for (;;) {
		// A handler that runs meanwhile ends the wait with EINTR.
		int sig = sigwaitinfo(&waited, nullptr);
		if (sig == SIGTSTP || sig == SIGCONT)
			stop_or_continue(sig, &routed, &waited);
	}
	return nullptr;
}

static void start_signal_catcher(void)
{
	install_ending_handlers();
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_attr_setstacksize(&attr, 0x10000);
	pthread_t t;
	if (pthread_create(&t, &attr, signal_catcher, nullptr)) {
		// Without the thread the signals stay with whichever thread the kernel picks, and stop
		// and continue keep their default actions.
		sigset_t set, waited;
		routed_signals(&set);
		waited_signals(&waited);
		pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
		pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);
	}
	pthread_attr_destroy(&attr);
}

void os2_route_signals(void)
{
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	sigset_t set, waited;
	routed_signals(&set);
	waited_signals(&waited);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	pthread_sigmask(SIG_BLOCK, &waited, nullptr);
	pthread_once(&once, start_signal_catcher);
}
