/* The floating-point kernel: N steps of s += x * y with x growing by 0.5 and
 * y decaying by 0.9999999, in double; prints s / 10^6 rounded down. Built
 * with -msse2 -mfpmath=sse: double arithmetic as vesk's compiled code does it. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 5000000;
	double h = 0.5, d = 0.9999999;
	double x = 1.0, y = 1.0, s = 0.0;
	for (int i = 0; i < n; i++) {
		s += x * y;
		x += h;
		y *= d;
	}
	printf("%lld\n", (long long)(s * 0.000001));
	return 0;
}
