// Whole programs through the real vesk on a pseudo-terminal that the test
// opens and makes the program's controlling terminal: key presses with scan
// codes and shift states, an arrow key, mouse clicks as SGR reports, a new
// window size, a paste of many keys, drawing records as escape sequences and
// UTF-8, the terminal's modes after the program ends normally, by an
// exception, by an internal error and by a signal, and around a stop by
// SIGTSTP. Waits are bounded waits on what the terminal shows or on the
// process's state, never on time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/programs/vasm_steps.h"
#include "tests/support/program.h"

namespace {

// num (out, label, int32) -> world: "label: N".
const char num_function[] = R"(
function num
  arg out unknown
  arg label unknown
  arg v int32
  var i int
  var t unknown
  var sep unknown
  var r int32
  Args out label v
  UnaryOp to_int i 0 v
  Call 2 1 1 fn("start", signed) 1 i t
  Array_String sep ": "
  Array_Append label 1 label 1 sep
  Array_Append label 1 label 1 t
  Call 2 1 2 fn("start", say) 1 out 1 label r
  Return 1 r
end
)";

using clock_type = std::chrono::steady_clock;
// Long enough for the emulated runtime to start; reached only when something is broken.
constexpr auto patience = std::chrono::seconds(120);

bool same_modes(const termios &a, const termios &b)
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag && !memcmp(a.c_cc, b.c_cc, sizeof a.c_cc);
}

struct pty_options {
	bool compiled = false;
	bool ignore_hangup = false;
	// As a shell with job control starts it: in a process group of its own,
	// the terminal's foreground group, with a parent in the same session (a
	// group without one is orphaned, and the kernel stops none of it on SIGTSTP).
	bool job = false;
};

// vesk on a new pseudo-terminal, which becomes its controlling terminal and
// its standard input and output; standard error goes to a file.
struct pty_program {
	std::string dir;
	int master = -1, slave = -1;
	pid_t pid = -1;
	pid_t job = -1; // vesk itself when it runs as a job (pid is then its parent)
	std::string seen; // everything the program wrote to the terminal
	termios before{};
	int term_signal = 0; // the signal that ended the program, once it has ended

	explicit pty_program(const std::string &source, pty_options options = {})
	{
		std::vector<uint8_t> image;
		std::string err;
		if (!asm_assemble({{"console.vasm", source}}, asm_options{}, image, err)) {
			ADD_FAILURE() << err;
			return;
		}
		dir = pcd_temp_dir();
		pcd_write_bytes(dir + "/builtin.pcd", image.data(), image.size());
		std::string exe = dir + "/vesk";
		if (!program_link_or_copy(VESK_BINARY, exe)) {
			ADD_FAILURE() << "cannot put vesk into " << dir;
			return;
		}
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) || unlockpt(master)) {
			ADD_FAILURE() << "no pseudo-terminal";
			return;
		}
		std::string name = ptsname(master);
		winsize ws = {};
		ws.ws_col = 100;
		ws.ws_row = 30;
		ioctl(master, TIOCSWINSZ, &ws);
		// The test keeps the terminal open, to read its modes after the program ends.
		slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
		tcgetattr(slave, &before);
		std::string err_path = dir + "/stderr";
		int job_pipe[2] = {-1, -1};
		if (options.job && pipe2(job_pipe, O_CLOEXEC)) {
			ADD_FAILURE() << "no pipe";
			return;
		}
		pid = fork();
		if (!pid) {
			setsid();
			int t = open(name.c_str(), O_RDWR); // the session's controlling terminal
			int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (t < 0 || e < 0)
				_exit(126);
			// A program killed by a crash signal leaves no core file behind.
			rlimit no_core = {0, 0};
			setrlimit(RLIMIT_CORE, &no_core);
			if (options.job && (job = fork())) {
				// The shell's part: tell the test the job, then end as the job ends.
				setpgid(job, job);
				if (job < 0 || write(job_pipe[1], &job, sizeof job) != sizeof job)
					_exit(126);
				int status;
				while (waitpid(job, &status, 0) < 0 && errno == EINTR)
					;
				if (WIFSIGNALED(status)) {
					signal(WTERMSIG(status), SIG_DFL);
					raise(WTERMSIG(status));
				}
				_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
			}
			if (options.job) {
				setpgid(0, 0);
				signal(SIGTTOU, SIG_IGN); // a background group may not take the terminal otherwise
				tcsetpgrp(t, getpid());
				signal(SIGTTOU, SIG_DFL);
			}
			dup2(t, 0);
			dup2(t, 1);
			dup2(e, 2);
			close(t);
			close(e);
			if (options.ignore_hangup)
				signal(SIGHUP, SIG_IGN);
			if (options.compiled)
				execl(exe.c_str(), exe.c_str(), "--nosave", (char *)nullptr);
			execl(exe.c_str(), exe.c_str(), "--nosave", "--chicken=cg", (char *)nullptr);
			_exit(126);
		}
		if (options.job) {
			close(job_pipe[1]);
			if (pid < 0 || read(job_pipe[0], &job, sizeof job) != sizeof job)
				ADD_FAILURE() << "the job did not start";
			close(job_pipe[0]);
		}
	}
	~pty_program()
	{
		if (job > 0 && pid > 0)
			kill(job, SIGKILL);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (master >= 0)
			close(master);
		if (slave >= 0)
			close(slave);
		if (!dir.empty())
			pcd_remove_tree(dir);
	}
	std::string stderr_text() const
	{
		std::string r;
		int h = open((dir + "/stderr").c_str(), O_RDONLY);
		char buf[4096];
		ssize_t k;
		while (h >= 0 && (k = read(h, buf, sizeof buf)) > 0)
			r.append(buf, (size_t)k);
		if (h >= 0)
			close(h);
		return r;
	}
	// Reads what the program wrote, for at most `ms`.
	void pump(int ms)
	{
		pollfd p = {master, POLLIN, 0};
		if (poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
			char buf[4096];
			ssize_t k = read(master, buf, sizeof buf);
			if (k > 0)
				seen.append(buf, (size_t)k);
		}
	}
	// Waits until the terminal has shown `text` after position `from`.
	bool wait_for(const std::string &text, size_t from = 0)
	{
		auto end = clock_type::now() + patience;
		while (seen.find(text, from) == std::string::npos) {
			if (clock_type::now() > end)
				return false;
			pump(100);
		}
		return true;
	}
	// Waits until the terminal reads key by key, without echo.
	bool wait_raw()
	{
		auto end = clock_type::now() + patience;
		for (;;) {
			termios t;
			if (!tcgetattr(slave, &t) && !(t.c_lflag & (ICANON | ECHO)))
				return true;
			if (clock_type::now() > end)
				return false;
			pump(50);
		}
	}
	void type(const std::string &s) { ASSERT_EQ(write(master, s.data(), s.size()), (ssize_t)s.size()); }
	// The exit status, or -1 for a signal; -2 when the program does not end.
	int wait_end()
	{
		auto end = clock_type::now() + patience;
		for (;;) {
			int status;
			pid_t r = waitpid(pid, &status, WNOHANG);
			if (r == pid) {
				pid = -1;
				while (master >= 0) {
					pollfd p = {master, POLLIN, 0};
					if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
						break;
					size_t n = seen.size();
					pump(0);
					if (seen.size() == n)
						break;
				}
				term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
				return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			}
			if (clock_type::now() > end)
				return -2;
			pump(50);
		}
	}
	bool modes_restored() const
	{
		termios after;
		return !tcgetattr(slave, &after) && same_modes(before, after);
	}
	// Waits until the job is stopped (or goes on, when `stopped` is false),
	// reading the terminal meanwhile.
	bool wait_job_state(bool stopped)
	{
		auto end = clock_type::now() + patience;
		std::string stat_path = "/proc/" + std::to_string(job) + "/stat";
		for (;;) {
			std::string stat = slurp(stat_path);
			size_t paren = stat.rfind(')');
			if (paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'T') == stopped)
				return true;
			if (clock_type::now() > end)
				return false;
			pump(50);
		}
	}
};

// Reads packets from standard input, printing each as "pN: ...", then the size.
std::string packet_reader(int packets)
{
	vasm_steps p;
	p.start();
	std::string in = p.var("unknown");
	p.io(5, {in}, {p.num(0)}, {});
	for (int i = 0; i < packets; i++) {
		std::string packet = p.var("unknown");
		p.io(14, {packet}, {in}, {});
		p.show("ints32", "p" + std::to_string(i), packet);
	}
	std::string v[4] = {p.var("int32"), p.var("int32"), p.var("int32"), p.var("int32")};
	p.io(42, {v[0], v[1], v[2], v[3]}, {p.out}, {});
	p.show("num", "cols", v[0]);
	p.show("num", "rows", v[1]);
	return p.program() + num_function;
}

TEST(ProgramConsole, KeysArrowMouseAndWindowSize)
{
	pty_program t(packet_reader(6));
	ASSERT_GT(t.pid, 0);
	ASSERT_TRUE(t.wait_raw()) << t.stderr_text();
	// The mouse thread turns on the SGR reports.
	ASSERT_TRUE(t.wait_for("\x1b[?1006h")) << t.stderr_text();
	struct step {
		const char *input;
		const char *want;
	} steps[] = {
		{"a", "p0: 1 30 97 0 437 0 0 0"},		// scan code 0x1E, no shift
		{"\x1b[A", "p1: 1 72 224 0 437 0 0 0"},	// up: scan 0x48, grey key 0xE0
		{"\x1b[<0;5;3M", "p2: 2 4 2 0 1 0 0 0"},	// button 1 down at column 4, row 2
		{"\x1b[<0;7;3m", "p3: 2 6 2 1 0 0 0 0"},	// and up again
		{"A", "p4: 1 30 65 2 437 0 0 0"},		// shifted: left shift
	};
	for (const step &s : steps) {
		t.type(s.input);
		EXPECT_TRUE(t.wait_for(s.want)) << s.want << "\n" << t.seen << t.stderr_text();
	}
	// A new window size is what the program asks for after it.
	winsize ws = {};
	ws.ws_col = 132;
	ws.ws_row = 43;
	ASSERT_EQ(ioctl(t.master, TIOCSWINSZ, &ws), 0);
	t.type("\x1b[1;5D"); // ctrl + left: scan 0x73
	EXPECT_TRUE(t.wait_for("p5: 1 115 224 260 437 0 0 0")) << t.seen;
	EXPECT_TRUE(t.wait_for("cols: 132")) << t.seen;
	EXPECT_TRUE(t.wait_for("rows: 43")) << t.seen;
	EXPECT_EQ(t.wait_end(), 0) << t.stderr_text();
	EXPECT_NE(t.seen.find("\x1b[?1000l"), std::string::npos) << "mouse reports are still on";
	EXPECT_TRUE(t.modes_restored());
}

// Reads packets until Enter, printing each as "k: ...".
std::string keys_until_enter()
{
	vasm_steps p;
	p.start();
	std::string in = p.var("unknown");
	p.io(5, {in}, {p.num(0)}, {});
	std::string packet = p.var("unknown"), c = p.var("int32"), two = p.num(2), more = p.var("bool");
	p.code += "  Label @more 0\n";
	p.io(14, {packet}, {in}, {});
	p.code += "  Array_Load " + c + " 0 " + packet + " " + two + "\n";
	p.show("ints32", "k", packet);
	p.code += "  BinaryConstOp not_equal " + more + " 0 " + c + " int(13)\n  Jmp_False " + more + " @done @done\n  Jmp @more\n  Label @done 0\n";
	return p.program();
}

// The packets of "k: " lines in the order shown.
std::vector<std::string> key_lines(const std::string &seen)
{
	std::vector<std::string> r;
	for (size_t at = 0; (at = seen.find("k: ", at)) != std::string::npos; at += 3)
		r.push_back(seen.substr(at + 3, seen.find_first_of("\r\n", at) - at - 3));
	return r;
}

// A paste arrives in one burst, far more keys than the terminal layer queues
// at once, with escape sequences across every read boundary: every key
// comes, in order. Both modes.
TEST(ProgramConsole, PasteOfManyKeysLosesNone)
{
	const struct {
		const char *input, *packet;
	} keys[] = {
		{"a", "1 30 97 0 437 0 0 0"},
		{"Z", "1 44 90 2 437 0 0 0"},
		{"\x1b[A", "1 72 224 0 437 0 0 0"},
		{"7", "1 8 55 0 437 0 0 0"},
		{"\x1b[1;5D", "1 115 224 260 437 0 0 0"},
		{"\x1bOP", "1 59 0 0 437 0 0 0"},
		{"\t", "1 15 9 0 437 0 0 0"},
		{"\x1b[6~", "1 81 224 0 437 0 0 0"},
	};
	std::string paste;
	std::vector<std::string> want;
	// A varying stride, so that the sequences fall across the buffer's ends in many ways.
	for (unsigned i = 0; i < 500; i++) {
		auto &k = keys[(i * i + i / 3) % std::size(keys)];
		paste += k.input;
		want.push_back(k.packet);
	}
	paste += "\r";
	want.push_back("1 28 13 0 437 0 0 0");
	const std::string program = keys_until_enter();
	for (bool compiled : {false, true}) {
		SCOPED_TRACE(compiled ? "compiled" : "interpreted");
		pty_program t(program, {.compiled = compiled});
		ASSERT_GT(t.pid, 0);
		ASSERT_TRUE(t.wait_raw()) << t.stderr_text();
		ASSERT_TRUE(t.wait_for("\x1b[?1006h")) << t.stderr_text();
		t.type(paste);
		ASSERT_TRUE(t.wait_for("k: " + want.back())) << key_lines(t.seen).size() << " keys came\n" << t.stderr_text();
		EXPECT_EQ(t.wait_end(), 0) << t.stderr_text();
		EXPECT_EQ(key_lines(t.seen), want);
		EXPECT_TRUE(t.modes_restored());
	}
}

// Cells with attributes, in code page 437, then the cursor placed and hidden.
TEST(ProgramConsole, DrawingShowsUpAsEscapeSequences)
{
	auto word = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
	std::string records = word(2) + word(2) + word(1) + word(3);
	for (int c : {(int)'H', (int)'i', 0xb0})
		records += word(c) + word(0x1f);
	records += word(3) + word(0) + word(5) + word(4) + word(0) + word(1);
	vasm_steps p;
	p.start();
	p.show("check", "draw", p.io(15, {}, {p.out, p.text(records)}, {}));
	pty_program t(p.program());
	ASSERT_GT(t.pid, 0);
	EXPECT_EQ(t.wait_end(), 0) << t.stderr_text();
	EXPECT_NE(t.seen.find("draw: ok"), std::string::npos) << t.seen << t.stderr_text();
	// Characters first (in the usual colours of a cell never drawn), then the attribute over them.
	const std::string chars = "\x1b" "7\x1b[?7l\x1b[2;3H\x1b[0;37;40mHi\xe2\x96\x91\x1b[?7h\x1b" "8";
	const std::string attrs = "\x1b" "7\x1b[?7l\x1b[2;3H\x1b[0;97;44mHi\xe2\x96\x91\x1b[?7h\x1b" "8";
	size_t a = t.seen.find(chars);
	ASSERT_NE(a, std::string::npos) << t.seen;
	size_t b = t.seen.find(attrs, a);
	ASSERT_NE(b, std::string::npos) << t.seen;
	size_t c = t.seen.find("\x1b[6;1H", b);
	ASSERT_NE(c, std::string::npos) << t.seen;
	size_t d = t.seen.find("\x1b[?25l", c);
	ASSERT_NE(d, std::string::npos) << t.seen;
	// The cursor comes back at the end.
	EXPECT_NE(t.seen.find("\x1b[?25h", d), std::string::npos) << t.seen;
	EXPECT_TRUE(t.modes_restored());
}

// The steps of a program that puts the terminal in packet mode with echo off
// and the cursor hidden, then reads one packet ("p0: ..."); gives the
// variable of standard input.
std::string hidden_packet_mode(vasm_steps &p)
{
	p.start();
	std::string in = p.var("unknown");
	p.io(5, {in}, {p.num(0)}, {});
	p.show("check", "echo off", p.io(41, {}, {in, p.num(2)}, {}));
	std::string hide = std::string("\x04\0\0\0\0\0\0\0\x01\0\0\0", 12);
	p.show("check", "hide", p.io(15, {}, {p.out, p.text(hide)}, {}));
	std::string packet = p.var("unknown");
	p.io(14, {packet}, {in}, {});
	p.show("ints32", "p0", packet);
	return in;
}

// Packet mode with echo off and the cursor hidden, then the program ends in
// one of three ways; every time the terminal gets its modes back.
TEST(ProgramConsole, ModesComeBackAfterExceptionInternalErrorAndSigterm)
{
	enum { EXCEPTION, INTERNAL, SIGNAL } endings[] = {EXCEPTION, INTERNAL, SIGNAL};
	for (auto how : endings) {
		SCOPED_TRACE(how);
		vasm_steps p;
		std::string in = hidden_packet_mode(p);
		if (how == INTERNAL) {
			std::string u = p.var("int32");
			p.code += "  Io 93 1 1 1 " + u + " " + p.text("stop here") + " 2\n";
		} else if (how == SIGNAL) {
			std::string forever = p.var("unknown");
			p.io(14, {forever}, {in}, {});
		}
		std::string program = p.program();
		if (how == EXCEPTION) {
			// The program's result is an exception.
			size_t at = program.find("  Load_Const result \"\"\n");
			program.replace(at, 23, "  Io 0 1 0 4 result 1 6 0 1\n");
		}
		pty_program t(program);
		ASSERT_GT(t.pid, 0);
		ASSERT_TRUE(t.wait_raw()) << t.stderr_text();
		ASSERT_TRUE(t.wait_for("\x1b[?1006h")) << t.stderr_text();
		t.type("x");
		ASSERT_TRUE(t.wait_for("p0: 1 45 120")) << t.seen << t.stderr_text();
		if (how == SIGNAL)
			kill(t.pid, SIGTERM);
		int status = t.wait_end();
		EXPECT_EQ(status, how == EXCEPTION ? 64 : how == INTERNAL ? 127 : -1) << t.stderr_text();
		EXPECT_TRUE(t.modes_restored());
		EXPECT_NE(t.seen.find("\x1b[?1000l"), std::string::npos) << "mouse reports are still on";
		EXPECT_NE(t.seen.rfind("\x1b[?25h"), std::string::npos) << "the cursor is still hidden";
	}
}

// Every signal that ends the program, crashes included, gives the terminal
// its modes back, turns mouse reports off and shows the cursor; then the
// program ends as the signal would. Both modes.
TEST(ProgramConsole, ModesComeBackAfterEveryEndingSignal)
{
	vasm_steps p;
	std::string in = hidden_packet_mode(p);
	std::string forever = p.var("unknown");
	p.io(14, {forever}, {in}, {});
	const std::string program = p.program();
	const int signals[] = {SIGHUP, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2, SIGPWR, SIGVTALRM, SIGPROF, SIGRTMIN + 3};
	for (bool compiled : {true, false}) {
		for (int sig : signals) {
#ifdef __SANITIZE_ADDRESS__
			// The sanitizer keeps these for its own reports.
			if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)
				continue;
#endif
			SCOPED_TRACE(std::string(compiled ? "compiled " : "interpreted ") + strsignal(sig));
			pty_program t(program, {.compiled = compiled});
			ASSERT_GT(t.pid, 0);
			ASSERT_TRUE(t.wait_raw()) << t.stderr_text();
			ASSERT_TRUE(t.wait_for("\x1b[?1006h")) << t.stderr_text();
			t.type("x");
			ASSERT_TRUE(t.wait_for("p0: 1 45 120")) << t.seen << t.stderr_text();
			size_t shown = t.seen.size();
			kill(t.pid, sig);
			EXPECT_EQ(t.wait_end(), -1) << t.stderr_text();
			EXPECT_EQ(t.term_signal, sig);
			EXPECT_TRUE(t.modes_restored());
			EXPECT_NE(t.seen.find("\x1b[?1000l", shown), std::string::npos) << "mouse reports are still on";
			EXPECT_NE(t.seen.find("\x1b[?25h", shown), std::string::npos) << "the cursor is still hidden";
		}
	}
}

// Ctrl-Z (SIGTSTP) stops a program in packet mode with mouse reports on and
// the cursor hidden: the terminal gets its modes back, mouse reports off and
// the cursor shown before the stop; on SIGCONT the program's modes come back
// and it goes on. Both modes.
TEST(ProgramConsole, StopPutsTheTerminalBackAndContinueTheProgramsModes)
{
	vasm_steps p;
	std::string in = hidden_packet_mode(p);
	std::string packet = p.var("unknown");
	p.io(14, {packet}, {in}, {});
	p.show("ints32", "p1", packet);
	const std::string program = p.program();
	for (bool compiled : {false, true}) {
		SCOPED_TRACE(compiled ? "compiled" : "interpreted");
		pty_program t(program, {.compiled = compiled, .job = true});
		ASSERT_GT(t.job, 0);
		ASSERT_TRUE(t.wait_raw()) << t.stderr_text();
		ASSERT_TRUE(t.wait_for("\x1b[?1006h")) << t.stderr_text();
		t.type("x");
		ASSERT_TRUE(t.wait_for("p0: 1 45 120")) << t.seen << t.stderr_text();
		termios raw;
		ASSERT_EQ(tcgetattr(t.slave, &raw), 0);
		size_t shown = t.seen.size();
		t.type("\x1a"); // Ctrl-Z: the terminal sends SIGTSTP to its foreground group
		ASSERT_TRUE(t.wait_job_state(true)) << "the program does not stop";
		EXPECT_TRUE(t.modes_restored());
		EXPECT_TRUE(t.wait_for("\x1b[?1000l", shown)) << "mouse reports are still on";
		EXPECT_TRUE(t.wait_for("\x1b[?25h", shown)) << "the cursor is still hidden";
		shown = t.seen.size();
		kill(t.job, SIGCONT);
		ASSERT_TRUE(t.wait_job_state(false));
		ASSERT_TRUE(t.wait_raw());
		termios again;
		ASSERT_EQ(tcgetattr(t.slave, &again), 0);
		EXPECT_TRUE(same_modes(raw, again));
		EXPECT_TRUE(t.wait_for("\x1b[?1000h\x1b[?1002h\x1b[?1006h", shown)) << "mouse reports stay off";
		EXPECT_TRUE(t.wait_for("\x1b[?25l", shown)) << "the cursor stays shown";
		t.type("y");
		EXPECT_TRUE(t.wait_for("p1: 1 21 121")) << t.seen << t.stderr_text();
		EXPECT_EQ(t.wait_end(), 0) << t.stderr_text();
		EXPECT_TRUE(t.modes_restored());
	}
}

// A terminal that hangs up ends packet reads with an error and stream reads
// with the end of the input, instead of reading on and on.
TEST(ProgramConsole, HangUpEndsReads)
{
	for (bool packets : {true, false}) {
		SCOPED_TRACE(packets);
		vasm_steps p;
		p.start();
		std::string in = p.var("unknown");
		p.io(5, {in}, {p.num(0)}, {});
		if (packets) {
			// Exit status 6 for an exception, 5 for a packet.
			std::string packet = p.var("unknown"), k = p.var("bool");
			p.io(14, {packet}, {in}, {});
			p.code += "  UnaryOp is_exception " + k + " 0 " + packet + "\n  Jmp_False " + k + " @got @got\n";
			p.io(92, {}, {p.num(6), p.text("")}, {}, false, false);
			p.code += "  Label @got 0\n";
			p.io(92, {}, {p.num(5), p.text("")}, {}, false, false);
		} else {
			std::string data = p.var("unknown");
			p.io(9, {data}, {in, p.num(100)}, {});
			std::string len = p.var("int");
			p.code += "  Array_Len " + len + " " + data + " 0\n";
			p.io(92, {}, {len, p.text("")}, {}, false, false);
		}
		pty_program t(p.program(), {.ignore_hangup = true});
		ASSERT_GT(t.pid, 0);
		// A stream read finds the end whether it starts before or after the hang-up.
		if (packets) {
			ASSERT_TRUE(t.wait_raw()) << t.stderr_text();
		}
		close(t.slave);
		t.slave = -1;
		close(t.master);
		t.master = -1;
		int status = t.wait_end();
		EXPECT_NE(status, -2) << "the program goes on after the hang-up";
		if (packets)
			EXPECT_EQ(status, 6) << t.stderr_text();
		else
			EXPECT_EQ(status, 0) << t.stderr_text();
	}
}

}
