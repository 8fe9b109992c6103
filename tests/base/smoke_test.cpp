/*
 * Pins the 32-bit x86 ABI and checks that GMP links.
 */
#include <gtest/gtest.h>
#include <gmp.h>
TEST(Smoke, Abi) { EXPECT_EQ(sizeof(void *), 4u); EXPECT_EQ(sizeof(long double), 12u); mpz_t z; mpz_init_set_ui(z, 5); EXPECT_EQ(mpz_get_ui(z), 5u); mpz_clear(z); }
