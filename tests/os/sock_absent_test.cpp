// Without the TCP/IP modules every socket operation and lookup fails with "TCP/IP is not
// installed", and the resolver still answers, with that failure in the stream.
#include <gtest/gtest.h>

#include <string>

#include "os/resolver.h"
#include "os/sock.h"
#include "os2/tcpip.h"
#include "tests/os/os_env.h"

namespace {

// The modules are hidden before start-up looks for them.
[[maybe_unused]] const bool tcpip_hidden = (os2_tcpip_hidden = true, true);
RUNTIME_ENVIRONMENT(RUNTIME_SERVICES);

TEST(SockAbsent, OperationsFailAsNotInstalled)
{
	EXPECT_FALSE(os2_tcpip_loaded());
	EXPECT_TRUE(os2_test_for_32bit_tcpip(nullptr));
	error_value e{};
	EXPECT_EQ(os_socket(2, 1, 0, &e), nullptr);
	EXPECT_EQ(e.error_class, ERROR_CLASS_OPERATION);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	e = {};
	EXPECT_EQ(os_number_to_handle(5, true, &e), nullptr);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	e = {};
	struct address *list;
	size_t n;
	EXPECT_FALSE(os_getaddrinfo("localhost", 80, &list, &n, &e));
	EXPECT_EQ(list, nullptr);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	e = error_from_socket();
	EXPECT_EQ(e.error_class, ERROR_CLASS_SYSTEM);
	EXPECT_EQ(e.error_type, ERROR_TYPE_OPERATION_NOT_SUPPORTED);
	EXPECT_EQ(os_get_last_socket_error(), 0);
}

TEST(SockAbsent, ResolverAnswersWithTheFailure)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 1, nullptr));
	ASSERT_TRUE(resolver_resolve("localhost", 80, p[1], nullptr));
	std::string answer;
	char buf[64];
	for (int spins = 0; spins < 200000;) {
		int r = os_read(p[0], buf, sizeof buf, nullptr);
		if (r == 0)
			break;
		if (r == -2) {
			usleep(1000);
			spins++;
			continue;
		}
		ASSERT_GT(r, 0);
		answer.append(buf, (size_t)r);
	}
	os_close(p[0]);
	EXPECT_EQ(answer, std::string("\0\x01\x01\0\x07\0\0\0\0\0", 10));
}

} // namespace
