#define _GNU_SOURCE
/* The C peer of bench/net_echo.sh: the same exchange as tests/programs/net/echo.vasm.
 * Listens on 127.0.0.1 port 0, connects to itself, and copies file A to the
 * server and file B to the client at once (four threads, 64 KiB pieces); each
 * side writes what it receives to a file. Usage: net_echo A B OUT_A OUT_B */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

struct pump {
	int from, to;
};

static void *run(void *arg)
{
	struct pump *p = arg;
	static __thread char buf[65536];
	for (;;) {
		ssize_t n = read(p->from, buf, sizeof buf);
		if (n <= 0)
			break;
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(p->to, buf + done, (size_t)(n - done));
			if (w <= 0)
				exit(1);
			done += w;
		}
	}
	if (p->to >= 0)
		shutdown(p->to, SHUT_WR);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 5)
		return 2;
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	socklen_t n = sizeof a;
	if (bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, 1) || getsockname(l, (struct sockaddr *)&a, &n))
		return 1;
	int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (connect(c, (struct sockaddr *)&a, sizeof a))
		return 1;
	int s = accept4(l, NULL, NULL, SOCK_CLOEXEC);
	int fa = open(argv[1], O_RDONLY), fb = open(argv[2], O_RDONLY);
	int oa = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600), ob = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (s < 0 || fa < 0 || fb < 0 || oa < 0 || ob < 0)
		return 1;
	struct pump p[4] = { { fa, c }, { s, oa }, { fb, s }, { c, ob } };
	pthread_t t[4];
	for (int i = 0; i < 4; i++)
		pthread_create(&t[i], NULL, run, &p[i]);
	for (int i = 0; i < 4; i++)
		pthread_join(t[i], NULL);
	return 0;
}
