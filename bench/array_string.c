/* A string build: N times a two-byte literal (copied to its own block, as a
 * fresh string is) and one character appended to a buffer doubled when full;
 * prints the length, 3 N. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
	int count = argc > 1 ? atoi(argv[1]) : 1000000;
	size_t n = 0, room = 0;
	char *t = 0;
	for (int i = 0; i < count; i++) {
		char *lit = malloc(2);
		if (!lit)
			return 1;
		memcpy(lit, "ab", 2);
		if (n + 3 > room) {
			room = room ? 2 * room : 16;
			t = realloc(t, room);
			if (!t)
				return 1;
		}
		memcpy(t + n, lit, 2);
		free(lit);
		n += 2;
		t[n++] = (char)((i & 15) + 48);
	}
	__asm__ volatile("" : : "r"(t) : "memory");
	free(t);
	printf("%zu\n", n);
	return 0;
}
