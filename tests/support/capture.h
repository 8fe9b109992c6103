// Captures what a piece of code writes to descriptor 2.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

template <typename F>
std::string capture_stderr(F fn)
{
	int pipefd[2];
	EXPECT_EQ(pipe(pipefd), 0);
	int saved = dup(2);
	dup2(pipefd[1], 2);
	close(pipefd[1]);
	fn();
	dup2(saved, 2);
	close(saved);
	std::string out;
	char buf[4096];
	ssize_t r;
	while ((r = read(pipefd[0], buf, sizeof buf)) > 0)
		out.append(buf, (size_t)r);
	close(pipefd[0]);
	return out;
}
