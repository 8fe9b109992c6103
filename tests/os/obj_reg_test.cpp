/*
 * Exercises the registry of live mutexes, conditions, threads, keys and handles by misusing or
 * leaking them. Apart from DebuggingWords, which calls the option parser directly, the cases work
 * inside EXPECT_EXIT: the child calls start, does its work, and the parent matches exit code and
 * stderr. A detected fault ends the child with code 127 and an INTERNAL ERROR line, while a run
 * meant to pass must reach its own exit call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/obj_reg.h"
#include "os/addrlock.h"
#include "os/thread.h"

// Each case runs in a child process that starts the registry and the threads the way start-up does.
namespace {

// The words have to be set before obj_registry_init, and finish undoes the three start-up steps in
// reverse order. Each word goes to both parsers and the results are ignored.
void start(std::initializer_list<const char *> words)
{
	for (const char *w : words) {
		obj_registry_enable_debugging_option(w, strlen(w));
		thread_enable_debugging_option(w, strlen(w));
	}
	obj_registry_init();
	thread_init();
	obj_registry_init_multithreaded();
}

// Leaks are reported from within this call: the leak cases expect code 127 although nothing
// follows finish in them.
void finish()
{
	obj_registry_done_multithreaded();
	thread_done();
	obj_registry_done();
}

TEST(ObjRegistry, DebuggingWords)
{
	// Each mask bit is 1 << type, the type being the number printed in reports: threads are type
	// 3, so 0x08, and handles type 5, so 0x20. The word "mutex" covers two types, 0 and 1.
	struct Case {
		const char *word;
		bool accepted;
		uint32_t mask;
	} cases[] = { { "objects", true, 0xFFFFFFFFu }, { "mutex", true, 0x03 }, { "cond", true, 0x04 }, { "thread", true, 0x08 },
		      { "tls", true, 0x10 },		{ "handles", true, 0x20 }, { "handle", false, 0 }, { "", false, 0 } };
	for (const Case &c : cases) {
		obj_registry_mask = 0;
		EXPECT_EQ(obj_registry_enable_debugging_option(c.word, strlen(c.word)), c.accepted) << c.word;
		EXPECT_EQ(obj_registry_mask, c.mask) << c.word;
	}
	obj_registry_mask = 0;
	// A null word selects every kind, just as "objects" does.
	EXPECT_TRUE(obj_registry_enable_debugging_option(nullptr, 0));
	EXPECT_EQ(obj_registry_mask, 0xFFFFFFFFu);
	obj_registry_mask = 0;
}

TEST(ObjRegistry, UndebuggedKindsAreNotChecked)
{
	// Only conditions are tracked here, so removing an unknown mutex, verifying an unknown handle
	// and destroying a mutex twice must all pass unnoticed.
	EXPECT_EXIT(
		{
			start({ "cond" });
			int x;
			obj_registry_remove(OBJ_TYPE_MUTEX, &x, file_line);
			obj_registry_verify(OBJ_TYPE_HANDLE, &x, file_line);
			mutex m;
			mutex_init(&m);
			mutex_done(&m);
			mutex_done(&m);
			finish();
			exit(0);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(ObjRegistry, MutexDestroyedTwice)
{
	EXPECT_EXIT(
		{
			start({ "mutex" });
			mutex m;
			mutex_init(&m);
			mutex_done(&m);
			mutex_done(&m);
		},
		::testing::ExitedWithCode(127), "INTERNAL ERROR at obj_reg_test.cpp:[0-9]+: object not found, type 0, id [0-9a-f]+");
}

TEST(ObjRegistry, HandleRegisteredTwice)
{
	// The address is never dereferenced; it serves only as the key, printed as id 1234. The second
	// position heads the report and the first is named as the place of allocation.
	EXPECT_EXIT(
		{
			start({ "handles" });
			obj_registry_insert(OBJ_TYPE_HANDLE, reinterpret_cast<void *>(0x1234), "first.cpp:1");
			obj_registry_insert(OBJ_TYPE_HANDLE, reinterpret_cast<void *>(0x1234), "second.cpp:2");
		},
		::testing::ExitedWithCode(127), "INTERNAL ERROR at second.cpp:2: object already present, type 5, id 1234, allocated at first.cpp:1");
}

TEST(ObjRegistry, InvalidKind)
{
	// 6 is one past the handle type. The kind must be rejected before any lookup, or the report
	// would say "object not found" instead.
	EXPECT_EXIT(
		{
			start({ "objects" });
			int x;
			obj_registry_verify(6, &x, "here.cpp:9");
		},
		::testing::ExitedWithCode(127), "INTERNAL ERROR at here.cpp:9: obj_registry_get: invalid type 6");
}

TEST(ObjRegistry, LeakedMutexIsReportedAtShutdown)
{
	EXPECT_EXIT(
		{
			start({ "mutex" });
			static mutex leaked;
			mutex_init_position(&leaked, "leak.cpp:42");
			finish();
		},
		::testing::ExitedWithCode(127), "INTERNAL ERROR at leak.cpp:42: object leak, list of objects: 0:[0-9a-f]+ @ leak.cpp:42\r\n");
}

void nothing(void *) {}

TEST(ObjRegistry, LeakedThreadIsReportedAtShutdown)
{
	// The thread is never joined, so it is still registered when finish runs, even if its function
	// has returned.
	EXPECT_EXIT(
		{
			start({ "thread" });
			thread_t t;
			thread_spawn(&t, nothing, nullptr, 0, nullptr);
			finish();
		},
		::testing::ExitedWithCode(127), "object leak, list of objects: 3:[0-9a-f]+ @ obj_reg_test.cpp:[0-9]+\r\n");
}

// Everything debugged, with threads that read and write through every kind of lock: no false
// report, and nothing left at the end.
tls_key_t worker_key;
// count is guarded by m; four workers adding 200 each must bring it to 800.
struct Shared {
	mutex m;
	cond c;
	int count;
};

void worker(void *p)
{
	// Each thread stores the pointer under worker_key for itself, and &i is an address on its own
	// stack that merely selects an address lock.
	Shared *s = static_cast<Shared *>(p);
	tls_set(&worker_key, s);
	for (int i = 0; i < 200; i++) {
		Shared *mine = static_cast<Shared *>(tls_get(&worker_key));
		mutex_lock(&mine->m);
		mine->count++;
		mutex_unlock(&mine->m);
		address_lock(&i, 0);
		address_unlock(&i, 0);
		address_read_lock(&i);
		address_read_unlock(&i);
	}
	cond_lock(&s->c);
	cond_unlock_signal(&s->c);
}

TEST(ObjRegistry, FullRunWithEverythingDebuggedIsClean)
{
	// All threads are joined before the objects they use are destroyed, and everything is
	// destroyed before finish, which would otherwise report a leak. A lost increment shows up as
	// exit code 1.
	EXPECT_EXIT(
		{
			start({ "objects" });
			address_lock_init();
			tls_init(&worker_key);
			Shared s;
			mutex_init(&s.m);
			cond_init(&s.c);
			s.count = 0;
			thread_t t[4];
			for (auto &x : t)
				thread_spawn(&x, worker, &s, 0, nullptr);
			for (auto &x : t)
				thread_join(&x);
			cond_done(&s.c);
			mutex_done(&s.m);
			tls_done(&worker_key);
			address_lock_done();
			finish();
			exit(s.count == 800 ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

} // namespace
