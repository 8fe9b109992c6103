/* Random reads: an array of 2^16 int32 values (7 i), then N reads at indexes
 * from a linear congruential generator (x = 69069 x + 12345 mod 2^32, index
 * = bits 8..23); prints the sum mod 2^32. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 10000000;
	static int32_t a[65536];
	for (int i = 0; i < 65536; i++)
		a[i] = 7 * i;
	__asm__ volatile("" : : "r"(a) : "memory");
	uint32_t x = 1, s = 0;
	for (int i = 0; i < n; i++) {
		x = x * 69069u + 12345u;
		s += (uint32_t)a[(x >> 8) & 65535];
	}
	printf("%u\n", s);
	return 0;
}
