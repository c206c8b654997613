// Helpers of the tool's end-to-end tests: run the program, temporary files, an
// independent decode of the sample's tables, UDP/RTP on loopback.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include "ts_build.h"

namespace tooltest
{

using zotest::Bytes;

struct Result {
	int code = -1;
	std::string out;
	std::string err;
};

// Runs zodemux with args, standard input from stdin_path (or /dev/null); waits with a
// generous bound and kills it past that.
Result run_tool(const std::vector<std::string> &args, const std::string &stdin_path = "");

// A program started in the background.
class Spawned
{
      public:
	Spawned(pid_t pid, std::string out, std::string err)
	    : pid_(pid), out_(std::move(out)), err_(std::move(err))
	{
	}
	Spawned(const Spawned &) = delete;
	~Spawned();
	Result wait();
	void signal(int sig);

      private:
	pid_t pid_;
	std::string out_, err_;
};
Spawned spawn_tool(const std::vector<std::string> &args);

class TempDir
{
      public:
	TempDir();
	~TempDir();
	std::string path(const std::string &name) const { return dir_ + "/" + name; }
	std::string write(const std::string &name, const Bytes &data) const;

      private:
	std::string dir_;
};

std::string sample_path();
Bytes load_sample();
std::string read_text(const std::string &path);
std::vector<nlohmann::json> json_lines(const std::string &text);
std::string hex(const Bytes &b);
Bytes unhex(const std::string &s);

// The sample's programs from its own PAT and PMTs, decoded here.
struct Stream {
	uint16_t pid;
	uint8_t type;
	std::string language;
};
struct Program {
	uint16_t number;
	uint16_t pmt_pid;
	uint16_t pcr_pid;
	std::vector<Stream> streams;
	std::vector<std::pair<uint16_t, uint16_t>> ca; // (system id, ECM PID)
};
std::vector<Program> programs_of(const Bytes &ts);
// service id -> (provider, name) from the SDT.
std::map<uint16_t, std::pair<std::string, std::string>> sdt_names(const Bytes &ts);

uint16_t free_udp_port();
// True once some socket has bound 127.0.0.1:port (waits with a bound).
bool wait_port_bound(uint16_t port);
// Sends the stream as datagrams of seven packets, with an RTP header when rtp.
void send_udp(uint16_t port, const Bytes &ts, bool rtp);

} // namespace tooltest
