/*
 * Runs the zodemux binary as a child process and gives the tests the means to judge its output
 * from outside. A child writes standard output and error to temporary files, which are read back
 * once it has been reaped, so it can never stall on a full pipe. The table decoders read PAT, PMT
 * and SDT sections themselves, so expected values do not come from the program under test. For
 * network input the order is: pick a port, start the program, wait until the port is taken, then
 * send. All of it is built only when ZODEMUX_BIN is defined.
 */
#include "tool_util.h"

#ifdef ZODEMUX_BIN

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tooltest
{

namespace
{

constexpr int kRunBoundS = 240; // generous: sanitizer builds are slow

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// Returns as soon as the child is forked; the caller owns the pid and has to reap it, through
// wait_bounded or a Spawned. An empty in becomes /dev/null, so the child reads end of file at once
// instead of sharing the test's own standard input.
pid_t start(const std::vector<std::string> &args, const std::string &in, const std::string &out,
            const std::string &err)
{
	const pid_t pid = fork();
	if (pid == 0) {
		const int fi = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
		const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fi, 0);
		dup2(fo, 1);
		dup2(fe, 2);
		// The pointers refer to strings in args, which live in the child's copy of the memory
		// until execv replaces it. execv needs the null pointer at the end.
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(ZODEMUX_BIN));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		// bundled_sample looks at this variable first, so a command without INPUT reads the same
		// file as load_sample.
		setenv("ZODEMUX_SAMPLE", sample_path().c_str(), 1);
		unsetenv("ZO_KLOG_ECHO");
		execv(ZODEMUX_BIN, argv.data());
		// Reached only when execv fails. 127 is what a shell reports for a command it cannot find,
		// and _exit skips the exit handlers and stdio buffers inherited from the test process.
		_exit(127);
	}
	return pid;
}

// Polls instead of blocking so that the time bound can be kept. A normal exit gives its own code
// and a death by signal gives 128 plus the signal, so SIGTERM (15) reads as 143. A child past the
// bound is killed, reaped and reported as -1.
int wait_bounded(pid_t pid)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kRunBoundS);
	for (;;) {
		int st = 0;
		const pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
		if (std::chrono::steady_clock::now() > end) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

// The process id keeps test programs running side by side apart, and the counter keeps names
// within one of them apart.
std::string temp_name(const char *what)
{
	static int n = 0;
	return "/tmp/zodemux-test-" + std::to_string(getpid()) + "-" + std::to_string(n++) + what;
}

} // namespace

Result run_tool(const std::vector<std::string> &args, const std::string &stdin_path)
{
	const std::string out = temp_name(".out"), err = temp_name(".err");
	Result r;
	r.code = wait_bounded(start(args, stdin_path, out, err));
	r.out = slurp(out);
	r.err = slurp(err);
	unlink(out.c_str());
	unlink(err.c_str());
	return r;
}

// Does not wait: the child and both files now belong to the Spawned, which can be neither copied
// nor moved and is built directly in the caller's object.
Spawned spawn_tool(const std::vector<std::string> &args)
{
	const std::string out = temp_name(".out"), err = temp_name(".err");
	return Spawned(start(args, "", out, err), out, err);
}

// A positive pid_ means wait has not reaped the child, so it is killed and collected here, leaving
// no running process or zombie. The guard matters because kill with -1 addresses every process the
// user may signal.
Spawned::~Spawned()
{
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		int st;
		waitpid(pid_, &st, 0);
	}
	unlink(out_.c_str());
	unlink(err_.c_str());
}

void Spawned::signal(int sig)
{
	if (pid_ > 0)
		kill(pid_, sig);
}

Result Spawned::wait()
{
	Result r;
	r.code = wait_bounded(pid_);
	// The pid may be reused once it is reaped; -1 keeps signal and the destructor away from it.
	pid_ = -1;
	r.out = slurp(out_);
	r.err = slurp(err_);
	return r;
}

TempDir::TempDir()
{
	// mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
	// literal.
	char tmpl[] = "/tmp/zodemux-tool-XXXXXX";
	dir_ = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
	std::string cmd = "rm -rf '" + dir_ + "'";
	if (std::system(cmd.c_str()) != 0)
		std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

// The stream is flushed and closed when f goes out of scope, before the caller can hand the path
// to the tool.
std::string TempDir::write(const std::string &name, const Bytes &data) const
{
	const std::string p = path(name);
	std::ofstream f(p, std::ios::binary);
	f.write(reinterpret_cast<const char *>(data.data()),
	        static_cast<std::streamsize>(data.size()));
	return p;
}

std::string sample_path()
{
	return std::string(ZODEMUX_SAMPLE_DIR) + "/sample.ts";
}

Bytes load_sample()
{
	return zotest::load_file(sample_path());
}

std::string read_text(const std::string &path)
{
	return slurp(path);
}

// Blank lines are skipped; a line that is not valid JSON makes parse throw, so stray text in the
// output does not go unnoticed.
std::vector<nlohmann::json> json_lines(const std::string &text)
{
	std::vector<nlohmann::json> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		if (!l.empty())
			out.push_back(nlohmann::json::parse(l));
	return out;
}

std::string hex(const Bytes &b)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (uint8_t c : b) {
		s += d[c >> 4];
		s += d[c & 15];
	}
	return s;
}

Bytes unhex(const std::string &s)
{
	return zotest::hex(s);
}

namespace
{

// Walks a loop of tag, length and data. The bytes 09 04 0B 00 E1 23 add (0x0B00, 0x0123) to ca, as
// the top three bits of the PID field are masked off. The program-level loop passes a null st,
// having no stream to give a language to; for a stream the first language wins.
void descriptors(const uint8_t *p, size_t len, Stream *st,
                 std::vector<std::pair<uint16_t, uint16_t>> &ca)
{
	for (size_t i = 0; i + 2 <= len;) {
		const uint8_t tag = p[i], dl = p[i + 1];
		const uint8_t *d = p + i + 2;
		if (tag == 0x09 && dl >= 4)
			ca.emplace_back((d[0] << 8) | d[1], ((d[2] & 0x1F) << 8) | d[3]);
		if (tag == 0x0A && dl >= 4 && st && st->language.empty())
			st->language.assign(reinterpret_cast<const char *>(d), 3);
		i += 2 + dl;
	}
}

} // namespace

// Uses the first PAT section and, for each program, the first PMT section that matches. Without a
// PAT the result is empty; a program without a matching PMT is still listed, with no streams and
// pcr_pid 0.
std::vector<Program> programs_of(const Bytes &ts)
{
	std::vector<Program> out;
	const std::vector<Bytes> pats = zotest::parse_sections(ts, 0);
	if (pats.empty())
		return out;
	const Bytes &pat = pats[0];
	// The last four bytes are the CRC, which must not be read as an entry.
	const size_t end = zotest::section_total_len(pat.data()) - 4;
	for (size_t i = 8; i + 4 <= end; i += 4) {
		const uint16_t num = static_cast<uint16_t>((pat[i] << 8) | pat[i + 1]);
		const uint16_t pid = static_cast<uint16_t>(((pat[i + 2] & 0x1F) << 8) | pat[i + 3]);
		// Number 0 gives the network PID, not a PMT.
		if (num == 0)
			continue;
		Program p{ num, pid, 0, {}, {} };
		for (const Bytes &pmt : zotest::parse_sections(ts, pid)) {
			// Programs may share a PMT PID, so the program number is checked as well as the table
			// id.
			if (pmt[0] != 0x02 || ((pmt[3] << 8) | pmt[4]) != num)
				continue;
			const size_t pend = zotest::section_total_len(pmt.data()) - 4;
			p.pcr_pid = static_cast<uint16_t>(((pmt[8] & 0x1F) << 8) | pmt[9]);
			const size_t info = ((pmt[10] & 0x0F) << 8) | pmt[11];
			descriptors(&pmt[12], info, nullptr, p.ca);
			// Entries follow the 12 fixed bytes and the program descriptors. With info 6 and el 6
			// the first starts at 18 and the next at 29.
			for (size_t k = 12 + info; k + 5 <= pend;) {
				Stream st{ static_cast<uint16_t>(((pmt[k + 1] & 0x1F) << 8) |
					                         pmt[k + 2]),
					   pmt[k], "" };
				const size_t el = ((pmt[k + 3] & 0x0F) << 8) | pmt[k + 4];
				descriptors(&pmt[k + 5], el, &st, p.ca);
				p.streams.push_back(st);
				k += 5 + el;
			}
			break;
		}
		out.push_back(p);
	}
	return out;
}

std::map<uint16_t, std::pair<std::string, std::string>> sdt_names(const Bytes &ts)
{
	std::map<uint16_t, std::pair<std::string, std::string>> out;
	for (const Bytes &sdt : zotest::parse_sections(ts, zotest::kPidSdt)) {
		// Only the SDT of the actual transport stream counts; the PID also carries tables about
		// other streams.
		if (sdt[0] != 0x42)
			continue;
		const size_t end = zotest::section_total_len(sdt.data()) - 4;
		for (size_t i = 11; i + 5 <= end;) {
			const uint16_t sid = static_cast<uint16_t>((sdt[i] << 8) | sdt[i + 1]);
			const size_t dl = ((sdt[i + 3] & 0x0F) << 8) | sdt[i + 4];
			for (size_t k = i + 5; k + 2 <= i + 5 + dl;) {
				const uint8_t *d = &sdt[k];
				// Two strings, each after its length byte: with a provider of 3 bytes, the name
				// length is d[7] and the name starts at d[8]. A later entry for the same service
				// replaces the earlier one.
				if (d[0] == 0x48) {
					const size_t pl = d[3];
					const std::string prov(
					        reinterpret_cast<const char *>(d + 4), pl);
					const size_t nl = d[4 + pl];
					const std::string name(
					        reinterpret_cast<const char *>(d + 5 + pl), nl);
					out[sid] = { prov, name };
				}
				k += 2 + d[1];
			}
			i += 5 + dl;
		}
	}
	return out;
}

uint16_t free_udp_port()
{
	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The port is still 0 here, which asks the kernel to choose a free one; getsockname then reads
	// it back.
	bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
	socklen_t len = sizeof(sa);
	getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
	close(fd);
	return ntohs(sa.sin_port);
}

bool wait_port_bound(uint16_t port)
{
	// A bind without SO_REUSEADDR fails while the program holds the port.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < end) {
		const int fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(port);
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		const int r = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		// Saved before close, which may change errno.
		const int e = errno;
		close(fd);
		if (r != 0 && e == EADDRINUSE)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

void send_udp(uint16_t port, const Bytes &ts, bool rtp)
{
	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	uint16_t seq = 0x1234;
	// Seven packets make 1316 bytes, which fits an Ethernet frame. A stream of 3000 bytes goes out
	// as 1316, 1316 and 368.
	const size_t step = 7 * 188;
	for (size_t i = 0, n = 0; i < ts.size(); i += step, n++) {
		Bytes d;
		if (rtp) {
			// RTP version 2 with payload type 33, MPEG transport stream. Only the sequence number
			// changes between datagrams; the timestamp stays 0.
			d = { 0x80,
			      33,
			      static_cast<uint8_t>(seq >> 8),
			      static_cast<uint8_t>(seq),
			      0,
			      0,
			      0,
			      0,
			      1,
			      2,
			      3,
			      4 };
			seq++;
		}
		d.insert(d.end(), ts.begin() + static_cast<long>(i),
		         ts.begin() + static_cast<long>(std::min(ts.size(), i + step)));
		sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		// Paced a little, so the receiving socket's buffer never overflows.
		if (n % 16 == 15)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	close(fd);
}

} // namespace tooltest

#endif
