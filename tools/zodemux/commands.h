// The commands of the tool.
#pragma once

#include <string>
#include <vector>

#include "common.h"

namespace zodemux
{

struct ScanArgs {
	uint32_t timeout_ms = 5000;
};
struct SectionsArgs {
	std::string pid;
	std::string table;
	std::string match, mask, negate;
	bool crc = false;
	bool decode = false; // fields and descriptors in place of the hex dump
	uint64_t count = 0;
	uint32_t timeout_ms = 0;
};
struct TablesArgs {
	bool changes = false; // each version of each section once
};
struct PesArgs {
	std::string pid;
	std::string out;
	bool es = false;
};
struct StatsArgs {
	std::string plot;
	double window_s = 0; // plot: seconds the rates are averaged over (0: the default)
};
struct RecordArgs {
	std::vector<std::string> programs;
	std::vector<std::string> pids;
	std::string out;
	bool keep_pat = false; // the input's PAT packets instead of a PAT of the program
	bool pace = false;     // udp:// and rtp:// output at the program's PCR rate
};
struct DescrambleArgs {
	std::string program;
	std::vector<std::string> pids;
	std::string cw_even, cw_odd, cw_file;
	std::string algo = "csa";
	std::string out;
	bool pace = false; // udp:// and rtp:// output at the program's PCR rate
};
struct StatusArgs {
	std::string program;
};

int cmd_scan(const CommonOpts &o, const ScanArgs &a);
int cmd_sections(const CommonOpts &o, const SectionsArgs &a);
int cmd_tables(const CommonOpts &o, const TablesArgs &a);
int cmd_pes(const CommonOpts &o, const PesArgs &a);
int cmd_stats(const CommonOpts &o, const StatsArgs &a);
int cmd_record(const CommonOpts &o, const RecordArgs &a);
int cmd_descramble(const CommonOpts &o, const DescrambleArgs &a);
int cmd_status(const CommonOpts &o, const StatusArgs &a);

// The bundled sample, used when a command is given no INPUT.
std::string bundled_sample();
// Prints the module's table views on stderr when -v is given (at the end of a command,
// while its filters still run).
void verbose_status(const CommonOpts &o);

} // namespace zodemux
