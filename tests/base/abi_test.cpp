#include <gtest/gtest.h>
#include <ctime>

// The runtime's data layouts assume the i386 ABI with 64-bit time.
TEST(Abi, WordSizes)
{
	EXPECT_EQ(sizeof(void *), 4u);
	EXPECT_EQ(sizeof(long), 4u);
	EXPECT_EQ(sizeof(long double), 12u);
	EXPECT_EQ(sizeof(time_t), 8u);
	EXPECT_EQ(sizeof(off_t), 8u);
}
