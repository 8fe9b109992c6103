/* The integer loop: N iterations of 8 additions of a constant on
 * accumulators, each behind an empty asm so that the compiler keeps every
 * addition, as the vesk program does; prints their sum, 36 N. */
#include <stdio.h>
#include <stdlib.h>

#define KEEP(v) __asm__ volatile("" : "+g"(v))

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 10000000;
	int a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
	for (int i = 0; i < n; i++) {
		a0 += 1; a1 += 2; a2 += 3; a3 += 4; a4 += 5; a5 += 6; a6 += 7; a7 += 8;
		KEEP(a0); KEEP(a1); KEEP(a2); KEEP(a3); KEEP(a4); KEEP(a5); KEEP(a6); KEEP(a7);
	}
	printf("%lld\n", (long long)a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7);
	return 0;
}
