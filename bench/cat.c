/* The peer of examples/cat.vasm: copies the file named by its argument to
 * standard output, reading 64 KiB at a time and writing with 512-byte write
 * calls, the most a standard handle of vesk hands to the system at once. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static char buf[65536];

int main(int argc, char **argv)
{
	int fd = argc == 2 ? open(argv[1], O_RDONLY) : -1;
	if (fd < 0) {
		perror(argc == 2 ? argv[1] : "usage: cat FILE");
		return 1;
	}
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0) {
			perror("read");
			return 1;
		}
		if (!n)
			return 0;
		for (ssize_t o = 0; o < n;) {
			ssize_t w = write(1, buf + o, n - o > 512 ? 512 : (size_t)(n - o));
			if (w < 0) {
				perror("write");
				return 1;
			}
			o += w;
		}
	}
}
