// Runs a program and collects its standard output, standard error and status.
#pragma once

#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

struct run_result {
	std::string out, err;
	int status; // exit status, or -1 when it did not exit normally
};

// env entries "NAME=value" are set in the child; "NAME" alone unsets NAME.
static inline run_result run_program(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
	int out[2], err[2];
	if (pipe(out) || pipe(err))
		return { "", "pipe failed", -1 };
	pid_t pid = fork();
	if (!pid) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		close(out[0]);
		close(err[0]);
		close(out[1]);
		close(err[1]);
		for (const std::string &e : env) {
			size_t eq = e.find('=');
			if (eq == std::string::npos)
				unsetenv(e.c_str());
			else
				setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
		}
		std::vector<char *> argv;
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(126);
	}
	close(out[1]);
	close(err[1]);
	run_result r;
	pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
	int open_fds = 2;
	while (open_fds) {
		if (poll(fds, 2, -1) < 0)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !fds[i].revents)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
				continue;
			}
			(i ? r.err : r.out).append(buf, (size_t)n);
		}
	}
	int status;
	waitpid(pid, &status, 0);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}
