// An execution reads a non-blocking pipe on the scheduler: a read that would block registers a
// wait on the handle and parks; the handle's read thread wakes it through the real wait list.
#include "tests/exec/task_fixture.h"

#include <thread>

#include "base/error.h"
#include "os/iomux.h"
#include "os/os.h"

using namespace task_fixture;

namespace {

os_handle *pipe_end;
std::atomic<long> bytes_read, parks_on_pipe;
std::atomic<unsigned> checksum;

void *reader_step(frame_s *fp, uint32_t *ip)
{
	*ip = 1;
	char buf[1000];
	for (;;) {
		int r = os_read(pipe_end, buf, sizeof buf, nullptr);
		if (r == -2) {
			struct execution_control *ex = frame_execution_control(fp);
			parks_on_pipe++;
			mark_stopped(fp);
			iomux_register_wait(pipe_end, 0, &ex->wait[0].mutex_to_lock, &ex->wait[0].wait_entry);
			u_pointer_follow_wait(fp, code_at(fp, *ip));
			return nullptr;
		}
		EXPECT_GE(r, 0);
		if (r <= 0)
			return finish(fp, box(0));
		for (int i = 0; i < r; i++)
			checksum += (unsigned char)buf[i] * (unsigned)(bytes_read + i + 1);
		bytes_read += r;
	}
}

struct IomuxWakeTest : TaskTest {};

TEST_F(IomuxWakeTest, ReaderParksAndIsWokenWhenDataArrives)
{
	os_handle *p[2];
	ASSERT_TRUE(os_pipe(p, 1, nullptr));
	pipe_end = p[0];
	const int chunks = 30, size = 700;
	unsigned want = 0;
	for (long i = 0; i < (long)chunks * size; i++)
		want += (unsigned char)(i % 251) * (unsigned)(i + 1);
	std::thread writer([&] {
		int fd = (int)os_handle_to_number(p[1]);
		std::vector<char> data((size_t)chunks * size);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (char)(i % 251);
		for (int c = 0; c < chunks; c++) {
			usleep(5000); // the reader runs dry and parks between chunks
			EXPECT_EQ(write(fd, data.data() + (size_t)c * size, size), size);
		}
		os_close(p[1]);
	});
	native_function reader(reader_step, 0, 1, "reader");
	main_run run;
	run_scheduler(2, 1, [&] { run.submit(reader); });
	writer.join();
	EXPECT_EQ(run.callbacks, 1);
	EXPECT_EQ(bytes_read, (long)chunks * size);
	EXPECT_EQ(checksum, want);
	EXPECT_GE(parks_on_pipe, 2);
	os_close(p[0]);
}

}
