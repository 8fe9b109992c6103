// The platform layer brought up as start-up does, for tests of handles, files and time,
// and the helpers those tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/mem_al.h"
#include "tests/support/runtime.h"

// The platform layer and threads, as start-up brings them up (error_init
// ignores SIGPIPE, as in the runtime).
RUNTIME_ENVIRONMENT(RUNTIME_THREADS);

// A fresh directory under the test's temporary directory, as a host path.
static inline std::string os_test_dir(const char *name)
{
	std::string d = std::string(testing::TempDir()) + "plat_" + name + "_" + std::to_string(getpid());
	std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
	if (system(cmd.c_str()))
		ADD_FAILURE() << cmd;
	return d;
}

// A host path as an absolute path of the layer (the one drive C: is the root).
static inline std::string os_path(const std::string &host)
{
	return "C:" + host;
}

// Takes a text of the allocation layer.
static inline std::string os_take(char *s)
{
	std::string r = s ? s : "(null)";
	if (s)
		mem_free(s);
	return r;
}
