// The allocation layer's cost over the platform allocator: plain mode should
// add only its two flag tests; debug modes show what checking costs.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/mem_al.h"
#include "base/str.h"

static const int rounds = 2000000;

// Keeps up to 64 blocks alive: each round releases the block made 64 rounds earlier and allocates
// 16 to 215 bytes in its place (round 30 asks for 16 + 210 % 200 = 26). The result is the time of
// one allocation and release together.
template <typename A, typename F>
static double time_ns(A alloc, F release)
{
	static void *slots[64];
	auto start = std::chrono::steady_clock::now();
	for (int i = 0; i < rounds; i++) {
		int s = i & 63;
		if (slots[s])
			release(slots[s]);
		slots[s] = alloc((size_t)(16 + (i * 7) % 200));
	}
	// Releases the last 64 blocks and clears the slots. They are static, so a later call of the
	// same instantiation would otherwise release them again.
	for (void *&p : slots) {
		release(p);
		p = nullptr;
	}
	auto end = std::chrono::steady_clock::now();
	return std::chrono::duration<double, std::nano>(end - start).count() / rounds;
}

int main()
{
	// Warm up, then measure each twice and keep the better figure.
	time_ns([](size_t n) { return malloc(n); }, [](void *p) { free(p); });
	double raw = 1e9, plain = 1e9;
	for (int k = 0; k < 2; k++) {
		double r = time_ns([](size_t n) { return malloc(n); }, [](void *p) { free(p); });
		double m = time_ns([](size_t n) { return mem_alloc(n, nullptr); }, [](void *p) { mem_free(p); });
		raw = r < raw ? r : raw;
		plain = m < plain ? m : plain;
	}
	printf("malloc+free          %7.1f ns\n", raw);
	printf("layer, plain mode    %7.1f ns  (%.2fx)\n", plain, plain / raw);
	// The flags change only while no block of the layer is alive, as time_ns releases all it
	// allocates, and they are set before mem_init runs.
	memory_debug = MEMORY_DEBUG_MAGIC | MEMORY_DEBUG_REDZONE;
	mem_init();
	double checked = time_ns([](size_t n) { return mem_alloc(n, nullptr); }, [](void *p) { mem_free(p); });
	printf("magic + red zone     %7.1f ns  (%.2fx)\n", checked, checked / raw);
	mem_done();
	memory_debug = 0x1f;
	mem_init();
	double all = time_ns([](size_t n) { return mem_alloc(n, nullptr); }, [](void *p) { mem_free(p); });
	printf("every debug feature  %7.1f ns  (%.2fx)\n", all, all / raw);
	mem_done();

	// Back to plain mode for the string test, whose time also covers finishing and freeing the
	// string.
	memory_debug = 0;
	auto start = std::chrono::steady_clock::now();
	char *s;
	size_t l;
	str_init(&s, &l);
	for (int i = 0; i < rounds; i++)
		str_add_char(&s, &l, 'x');
	str_finish(&s, &l);
	mem_free(s);
	auto end = std::chrono::steady_clock::now();
	printf("str_add_char         %7.1f ns per character\n",
		std::chrono::duration<double, std::nano>(end - start).count() / rounds);
	return 0;
}
