// Child processes: starting them with posix_spawn and a map of handles, and waiting for any of
// them in a way that a DosKillThread can interrupt.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os2/fileint.h"
#include "os2/os2int.h"

namespace {

// Children that are not reaped yet, each with a descriptor that becomes readable when it ends
// (-1 where the kernel has none: the waiter then polls with a short time-out).
struct child {
	pid_t pid;
	int pidfd;
};

pthread_mutex_t children_mutex = PTHREAD_MUTEX_INITIALIZER;
child *children;
size_t n_children, children_allocated;
int change_fd = -1; // readable when a child was added, so that a waiter polls its descriptor too

constexpr ULONG max_wait_fds = 256;

void close_pidfd(int fd)
{
	if (fd >= 0)
		close(fd);
}

// Called with children_mutex held.
void forget_child(pid_t pid)
{
	for (size_t i = 0; i < n_children; i++)
		if (children[i].pid == pid) {
			close_pidfd(children[i].pidfd);
			children[i] = children[--n_children];
			return;
		}
}

APIRET remember_child(pid_t pid)
{
	int fd = (int)syscall(SYS_pidfd_open, pid, 0);
	pthread_mutex_lock(&children_mutex);
	if (change_fd < 0)
		change_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (n_children == children_allocated) {
		size_t n = children_allocated ? 2 * children_allocated : 16;
		child *c = static_cast<child *>(realloc(children, n * sizeof(child)));
		if (!c) {
			pthread_mutex_unlock(&children_mutex);
			close_pidfd(fd);
			// The child is still reaped: a waiter without its descriptor polls.
			return NO_ERROR;
		}
		children = c;
		children_allocated = n;
	}
	children[n_children++] = { pid, fd };
	if (change_fd >= 0) {
		uint64_t one = 1;
		ssize_t r = write(change_fd, &one, sizeof one);
		(void)r;
	}
	pthread_mutex_unlock(&children_mutex);
	return NO_ERROR;
}

void fill_result(const siginfo_t &si, RESULTCODES *result)
{
	if (si.si_code == CLD_EXITED) {
		result->codeTerminate = TC_EXIT;
		result->codeResult = (ULONG)si.si_status;
	} else {
		result->codeTerminate = si.si_code == CLD_DUMPED ? TC_TRAP : TC_KILLPROCESS;
		result->codeResult = (ULONG)-si.si_status;
	}
}

// The program to check before spawning: the kernel's own report of a failed exec does not reach
// the parent under every emulator, so a missing or non-executable file is found here.
APIRET check_program(const char *directory, const char *program)
{
	char path[PATH_MAX];
	if (program[0] != '/') {
		size_t d = strlen(directory), p = strlen(program);
		if (d + 1 + p >= sizeof path)
			return 206; // ERROR_FILENAME_EXCED_RANGE
		memcpy(path, directory, d);
		path[d] = '/';
		memcpy(path + d + 1, program, p + 1);
		program = path;
	}
	struct stat st;
	if (stat(program, &st))
		return os2_error_from_errno(errno);
	if (S_ISDIR(st.st_mode) || access(program, X_OK))
		return ERROR_ACCESS_DENIED;
	return NO_ERROR;
}

struct spawn_resources {
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	char **envp = nullptr;
	bool actions_made = false, attr_made = false;
	~spawn_resources()
	{
		if (actions_made)
			posix_spawn_file_actions_destroy(&actions);
		if (attr_made)
			posix_spawnattr_destroy(&attr);
		free(envp);
	}
};

} // namespace

APIRET os2_spawn(PCSZ directory, PCSZ program, ULONG count, const HFILE *handles, const ULONG *targets, char *const *argv, PCSZ environment, PID *pid)
{
	char dir[PATH_MAX], prog[PATH_MAX];
	APIRET rc = os2_host_path(directory, dir);
	if (!rc)
		rc = os2_host_path(program, prog);
	if (rc)
		return rc;
	if (!*dir)
		return ERROR_PATH_NOT_FOUND;
	rc = check_program(dir, prog);
	if (rc)
		return rc;

	spawn_resources r;
	size_t n_env = 0;
	for (const char *e = environment; *e; e += strlen(e) + 1)
		n_env++;
	r.envp = static_cast<char **>(malloc((n_env + 1) * sizeof(char *)));
	if (!r.envp)
		return ERROR_NOT_ENOUGH_MEMORY;
	n_env = 0;
	for (const char *e = environment; *e; e += strlen(e) + 1)
		r.envp[n_env++] = const_cast<char *>(e);
	r.envp[n_env] = nullptr;

	// The child's descriptors: every source is first copied above all numbers in play, then
	// everything below is closed, then the copies go to their numbers and the rest is closed, so
	// that any permutation works and nothing else is inherited.
	ULONG top = 3;
	for (ULONG i = 0; i < count; i++) {
		if (handles[i] >= top)
			top = handles[i] + 1;
		if (targets[i] >= top)
			top = targets[i] + 1;
	}
	struct rlimit lim;
	if (!getrlimit(RLIMIT_NOFILE, &lim) && lim.rlim_cur != RLIM_INFINITY && (rlim_t)top + count > lim.rlim_cur)
		return ERROR_TOO_MANY_OPEN_FILES;
	int err = posix_spawn_file_actions_init(&r.actions);
	if (err)
		return os2_error_from_errno(err);
	r.actions_made = true;
	for (ULONG i = 0; i < count && !err; i++)
		err = posix_spawn_file_actions_adddup2(&r.actions, (int)handles[i], (int)(top + i));
	for (ULONG fd = 0; fd < top && !err; fd++)
		err = posix_spawn_file_actions_addclose(&r.actions, (int)fd);
	for (ULONG i = 0; i < count && !err; i++)
		err = posix_spawn_file_actions_adddup2(&r.actions, (int)(top + i), (int)targets[i]);
	if (!err)
		err = posix_spawn_file_actions_addclosefrom_np(&r.actions, (int)top);
	if (!err)
		err = posix_spawn_file_actions_addchdir_np(&r.actions, dir);
	if (err)
		return os2_error_from_errno(err);

	// The child starts with no signal blocked and with the default action for the signals that
	// this process catches or ignores (an ignored SIGPIPE or SIGXFSZ would otherwise be inherited).
	err = posix_spawnattr_init(&r.attr);
	if (err)
		return os2_error_from_errno(err);
	r.attr_made = true;
	sigset_t none, defaults;
	sigemptyset(&none);
	sigemptyset(&defaults);
	for (int s : { SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD })
		sigaddset(&defaults, s);
	posix_spawnattr_setsigmask(&r.attr, &none);
	posix_spawnattr_setsigdefault(&r.attr, &defaults);
	posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	pid_t p;
	err = posix_spawn(&p, prog, &r.actions, &r.attr, argv, r.envp);
	if (err)
		return os2_error_from_errno(err);
	*pid = (PID)p;
	return remember_child(p);
}

APIRET DosWaitChild(ULONG action, ULONG option, RESULTCODES *result, PID *pid_out, PID pid)
{
	if (action != DCWA_PROCESS || pid != 0)
		return ERROR_INVALID_PARAMETER;
	pollfd fds[max_wait_fds];
	pid_t pids[max_wait_fds];
	for (;;) {
		os2_kill_point();
		siginfo_t si;
		memset(&si, 0, sizeof si);
		if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG)) {
			if (errno == EINTR)
				continue;
			return errno == ECHILD ? ERROR_WAIT_NO_CHILDREN : os2_error_from_errno(errno);
		}
		if (si.si_pid) {
			pthread_mutex_lock(&children_mutex);
			forget_child(si.si_pid);
			pthread_mutex_unlock(&children_mutex);
			fill_result(si, result);
			*pid_out = (PID)si.si_pid;
			return NO_ERROR;
		}
		if (option == DCWW_NOWAIT)
			return ERROR_CHILD_NOT_COMPLETE;

		// Sleep until a child ends, a child is added or the thread is killed.
		nfds_t n = 0;
		int kill_fd = os2_thread_kill_fd();
		if (kill_fd >= 0)
			fds[n++] = { kill_fd, POLLIN, 0 };
		pthread_mutex_lock(&children_mutex);
		nfds_t first_child = n;
		if (change_fd >= 0)
			fds[n++] = { change_fd, POLLIN, 0 };
		first_child = n;
		bool blind = false;
		for (size_t i = 0; i < n_children; i++) {
			if (children[i].pidfd < 0 || n == max_wait_fds) {
				blind = true;
				continue;
			}
			pids[n] = children[i].pid;
			fds[n++] = { children[i].pidfd, POLLIN, 0 };
		}
		pthread_mutex_unlock(&children_mutex);
		int r = poll(fds, n, blind ? 10 : -1);
		if (r <= 0)
			continue;
		if (first_child > 0 && fds[first_child - 1].fd == change_fd && fds[first_child - 1].revents) {
			uint64_t v;
			ssize_t k = read(change_fd, &v, sizeof v);
			(void)k;
		}
		// A child that another part of the process has reaped would keep its descriptor readable.
		for (nfds_t i = first_child; i < n; i++) {
			if (!fds[i].revents)
				continue;
			memset(&si, 0, sizeof si);
			if (waitid(P_PID, (id_t)pids[i], &si, WEXITED | WNOHANG | WNOWAIT) && errno == ECHILD) {
				pthread_mutex_lock(&children_mutex);
				forget_child(pids[i]);
				pthread_mutex_unlock(&children_mutex);
			}
		}
	}
}
