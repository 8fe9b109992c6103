// The name resolution worker: a queue of requests under one condition, served in arrival order by
// a single thread started on the first request.
#include <cstring>

#include "base/mem_al.h"
#include "base/str.h"
#include "base/tree.h"
#include "os/resolver.h"
#include "os/sock.h"
#include "os/thread.h"

namespace {

// Runs blocking host lookups on a worker thread and sends each answer through the pipe given with
// the request. The two resolve functions copy the question into a request, enqueue links it and
// starts the worker if needed, and resolver_worker does the lookup, closes the pipe and frees the
// request. The lock in resolver_cond guards the queue, the stopping flag and the idle count.
// resolver_init must come before the first request, and resolver_done waits for the worker to
// finish.
enum : uint8_t { LOOKUP_FORWARD = 1, LOOKUP_REVERSE = 2 };

struct request {
	// Must stay the first member: the worker casts the list pointer straight to a request.
	struct list link;
	os_handle *write_end;
	uint8_t kind;
	uint32_t port;
	uint32_t address_length;
	// The NUL-terminated host name for a forward lookup, or address_length raw bytes for a reverse
	// one.
	unsigned char question[];
};

cond resolver_cond;
struct list queue; // new requests at the head, the worker takes the tail
bool stopping;
thread_t *threads;
size_t n_threads;
unsigned idle;

// Orders addresses by length, then by bytes.
int compare_address(const struct address *a, const struct address *b)
{
	if (a->address_length != b->address_length)
		return a->address_length < b->address_length ? -1 : 1;
	return memcmp(a->address, b->address, a->address_length);
}

struct address *address_of_entry(tree_entry *e)
{
	return reinterpret_cast<struct address *>(reinterpret_cast<char *>(e) - offsetof(struct address, entry));
}

void put_u16(char *p, uint16_t v)
{
	p[0] = (char)v;
	p[1] = (char)(v >> 8);
}

void write_failure(os_handle *h, error_value e)
{
	char record[9];
	record[0] = 1;
	put_u16(record + 1, e.error_class);
	put_u16(record + 3, e.error_type);
	uint32_t aux = (uint32_t)e.error_aux;
	for (int i = 0; i < 4; i++)
		record[5 + i] = (char)(aux >> (8 * i));
	os_write(h, record, sizeof record, MAYFAIL_SILENT);
}

// Appends the distinct addresses in the order the stack gave them.
bool forward_answer(request *r, char **answer, size_t *length, error_value *e)
{
	struct address *list;
	size_t n;
	if (!os_getaddrinfo(reinterpret_cast<char *>(r->question), (int)r->port, &list, &n, e))
		return false;
	tree seen;
	tree_init(&seen);
	bool ok = true;
	for (size_t i = 0; i < n && ok; i++) {
		struct address *a = &list[i];
		// The length is sent as 16 bits, so a longer address couldn't be described in the stream.
		if (a->address_length > 0xffff)
			continue;
		tree_entry **link = &seen.root;
		uint8_t side = TREE_ROOT;
		bool duplicate = false;
		// Descends until a match or an empty slot; link and side then say where the new node goes,
		// so the insertion needs no second search.
		while (*link) {
			int c = compare_address(a, address_of_entry(*link));
			if (!c) {
				duplicate = true;
				break;
			}
			side = c > 0;
			link = &(*link)->children[side];
		}
		if (duplicate)
			continue;
		// The nodes sit inside the list array, so the tree needs no freeing of its own but is dead
		// once the list is freed.
		tree_insert_after_find_impl(&a->entry, side, link);
		char len[2];
		put_u16(len, (uint16_t)a->address_length);
		// An 8-byte IPv4 address adds 10 bytes: 08 00, then the address.
		ok = str_add_bytes(answer, length, len, 2) && str_add_bytes(answer, length, reinterpret_cast<char *>(a->address), a->address_length);
	}
	for (size_t i = 0; i < n; i++)
		mem_free(list[i].address);
	mem_free(list);
	if (!ok)
		*e = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0);
	return ok;
}

bool reverse_answer(request *r, char **answer, size_t *length, error_value *e)
{
	char *name = os_getnameinfo(r->question, r->address_length, e);
	if (!name)
		return false;
	bool ok = str_add_string(answer, length, name);
	mem_free(name);
	if (!ok)
		*e = error_value_make(ERROR_CLASS_TRANSIENT, ERROR_TYPE_OUT_OF_MEMORY, 0);
	return ok;
}

void do_lookup(request *r)
{
	// Sends the string's terminating NUL, the lone zero byte before the lookup. If even that can't
	// be written, the lookup is skipped.
	if (os_write(r->write_end, "", 1, MAYFAIL_SILENT) != 1)
		return;
	char *answer;
	size_t length;
	str_init(&answer, &length);
	// Success marker at the head of the answer. A reverse lookup giving "abc" puts 00 00 61 62 63
	// in the pipe, counting the byte already sent.
	str_add_char(&answer, &length, 0);
	error_value e;
	bool ok;
	if (r->kind == LOOKUP_FORWARD)
		ok = forward_answer(r, &answer, &length, &e);
	else if (r->kind == LOOKUP_REVERSE)
		ok = reverse_answer(r, &answer, &length, &e);
	else
		internal(file_line, "resolver_do_lookup: invalid work type %d", r->kind);
	// Written only once complete, so a failure record never follows part of an answer.
	if (ok)
		os_write_all(r->write_end, answer, length, MAYFAIL_SILENT);
	mem_free(answer);
	if (!ok)
		write_failure(r->write_end, e);
}

void resolver_worker(void *)
{
	for (;;) {
		cond_lock(&resolver_cond);
		while (list_is_empty(&queue)) {
			// Looked at only when the queue is empty, so requests still waiting at shutdown are
			// taken off and released before the thread ends.
			if (stopping) {
				cond_unlock(&resolver_cond);
				return;
			}
			idle++;
			cond_wait(&resolver_cond);
			idle--;
		}
		struct list *l = queue.prev;
		list_del(l);
		// Copied while the lock is held, since resolver_done may change the flag at any moment
		// afterwards.
		bool stop = stopping;
		cond_unlock(&resolver_cond);
		request *r = reinterpret_cast<request *>(l);
		if (!stop)
			do_lookup(r);
		// Gives the reader its end of file, also when the lookup was skipped because of shutdown.
		os_close(r->write_end);
		mem_free(r);
	}
}

bool enqueue(request *r, mayfail_t mayfail)
{
	cond_lock(&resolver_cond);
	// Checked and spawned under the lock, so two first callers can't both start a worker.
	if (!idle && !n_threads) {
		thread_t t;
		if (!thread_spawn_position(&t, resolver_worker, nullptr, 1, mayfail, file_line)) {
			cond_unlock(&resolver_cond);
			// Frees the request but leaves write_end open, because the caller keeps it on failure.
			mem_free(r);
			return false;
		}
		threads = static_cast<thread_t *>(mem_realloc(threads, (n_threads + 1) * sizeof(thread_t), nullptr));
		threads[n_threads++] = t;
	}
	list_init_add(&queue, &r->link);
	cond_unlock_signal(&resolver_cond);
	return true;
}

request *new_request(size_t question_length, os_handle *write_end, uint8_t kind, mayfail_t mayfail)
{
	if (!mem_check_overflow(offsetof(request, question), question_length, 1, mayfail))
		return nullptr;
	request *r = static_cast<request *>(mem_alloc(offsetof(request, question) + question_length, mayfail));
	if (!r)
		return nullptr;
	r->write_end = write_end;
	r->kind = kind;
	r->port = 0;
	r->address_length = 0;
	return r;
}

} // namespace

bool resolver_resolve(const char *name, int port, os_handle *write_end, mayfail_t mayfail)
{
	// The cast also catches negative ports: -1 becomes 4294967295.
	if ((unsigned)port > 65535) {
		fatal_mayfail(error_value_make(ERROR_CLASS_OPERATION, ERROR_TYPE_INVALID_OPERATION, 0), mayfail, "invalid port: %d", port);
		return false;
	}
	// Counts the NUL too, as forward_answer reads the question as a C string.
	size_t n = strlen(name) + 1;
	request *r = new_request(n, write_end, LOOKUP_FORWARD, mayfail);
	if (!r)
		return false;
	r->port = (uint32_t)port;
	memcpy(r->question, name, n);
	return enqueue(r, mayfail);
}

bool resolver_resolve_reverse(const unsigned char *address, size_t address_length, os_handle *write_end, mayfail_t mayfail)
{
	request *r = new_request(address_length, write_end, LOOKUP_REVERSE, mayfail);
	if (!r)
		return false;
	r->address_length = (uint32_t)address_length;
	memcpy(r->question, address, address_length);
	return enqueue(r, mayfail);
}

void resolver_init(void)
{
	list_init(&queue);
	stopping = false;
	cond_init(&resolver_cond);
	threads = static_cast<thread_t *>(mem_alloc(0, nullptr));
	n_threads = 0;
	idle = 0;
}

void resolver_done(void)
{
	// The flag is set under the lock so that a worker about to wait can't miss the broadcast.
	// Joining happens after the unlock, because the worker needs the lock to leave; a lookup in
	// progress is waited for.
	cond_lock(&resolver_cond);
	stopping = true;
	cond_unlock_broadcast(&resolver_cond);
	for (size_t i = 0; i < n_threads; i++)
		thread_join(&threads[i]);
	mem_free(threads);
	threads = nullptr;
	n_threads = 0;
	cond_done(&resolver_cond);
}
