/* Append-one: N bytes appended one at a time to a buffer doubled when full;
 * prints the length, N. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	int count = argc > 1 ? atoi(argv[1]) : 10000000;
	size_t n = 0, room = 0;
	unsigned char *t = 0;
	for (int i = 0; i < count; i++) {
		if (n == room) {
			room = room ? 2 * room : 16;
			t = realloc(t, room);
			if (!t)
				return 1;
		}
		t[n++] = (unsigned char)((i & 63) + 32);
	}
	__asm__ volatile("" : : "r"(t) : "memory");
	free(t);
	printf("%zu\n", n);
	return 0;
}
