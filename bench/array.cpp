// Appending one element at a time and random reads over a b+tree array.
// Usage: bench_array [elements]  (default 10000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/amalloc.h"
#include "base/error.h"
#include "base/mem_al.h"
#include "data/array.h"
#include "data/data.h"
#include "data/type.h"
#include "os/addrlock.h"
#include "os/thread.h"

static double seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int main(int argc, char **argv)
{
	uint32_t n = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 10) : 10000000u;
	error_init();
	amalloc_init();
	mem_init();
	mpint_init();
	thread_init();
	error_init_multithreaded();
	mem_init_multithreaded();
	address_lock_init();
	amalloc_init_multithreaded();
	type_init();
	u_data_init();
	u_array_index_init();

	const struct type *t = &type_builtin[TYPE_TAG_FIXED + 4];
	auto start = std::chrono::steady_clock::now();
	struct data *a = pointer_get_data(u_array_string(0, t, nullptr));
	for (uint32_t i = 0; i < n; i++) {
		int32_t v = (int32_t)i;
		a = u_array_join(a, pointer_get_data(u_array_string(1, t, (const unsigned char *)&v)), nullptr);
	}
	double append = seconds_since(start);
	printf("append-one: %u elements in %.3f s, %.1f ns per element\n", n, append, append * 1e9 / n);

	// A b+tree: flat pieces of varying length alternating with repeated elements.
	std::mt19937 rng(1);
	start = std::chrono::steady_clock::now();
	pointer_t tree = pointer_data(a);
	a = nullptr;
	for (uint32_t i = 0; i < n / 1000; i++) {
		pointer_t *rp;
		unsigned char *rf;
		const struct type *ft = t;
		if (!u_array_modify(&tree, rng() % n, ARRAY_MODIFY_NEED_PTR, &rp, &rf, &ft, nullptr, nullptr))
			fatal("modify failed");
		int32_t v = -1;
		pointer_dereference(*rp);
		*rp = pointer_data(u_data_alloc_flat_mayfail(TYPE_TAG_FIXED + 4, (const unsigned char *)&v, 4, nullptr, file_line));
	}
	double build = seconds_since(start);
	struct data *root = pointer_get_data(tree);
	printf("boxed stores: %u in %.3f s (tree depth %d, %u root entries)\n", n / 1000, build,
	       da_tag(root) == DATA_TAG_array_btree ? da(root, array_btree)->depth : -1,
	       da_tag(root) == DATA_TAG_array_btree ? da(root, array_btree)->n_used_btree_entries : 0);

	const uint32_t reads = 2000000;
	int64_t sum = 0;
	start = std::chrono::steady_clock::now();
	for (uint32_t i = 0; i < reads; i++) {
		pointer_t *rp;
		unsigned char *rf;
		const struct type *ft;
		if (!u_array_read(root, rng() % n, &rp, &rf, &ft, nullptr))
			fatal("read failed");
		if (rf)
			sum += *(int32_t *)rf;
	}
	double rd = seconds_since(start);
	printf("random reads: %u in %.3f s, %.1f ns per read (checksum %lld)\n", reads, rd, rd * 1e9 / reads, (long long)sum);
	pointer_dereference(tree);
	return 0;
}
