// zodemux: plays the consuming module on a development machine. Every command feeds a
// transport stream into the simulated SoC and uses the module's exported interface to
// scan, dump sections, extract PES, record, descramble and count.
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "check.h"
#include "commands.h"
#include "session.h"

using namespace zodemux;

namespace
{

const char *kFooter = "\nINPUT is a file, - for standard input, or udp://ADDR:PORT or "
                      "rtp://ADDR:PORT (live: runs until --duration or Ctrl-C).\n"
                      "Exit codes: 0 done, 1 the stream or the module failed (or what was asked "
                      "is not in it), 2 bad arguments.";

void add_common(CLI::App *cmd, CommonOpts &o, bool input_optional)
{
	cmd->add_option("INPUT", o.input,
	                input_optional ? "transport stream (default: the bundled sample)"
	                               : "transport stream")
	        ->required(!input_optional);
	cmd->add_flag("--json", o.json, "one JSON object per line");
	cmd->add_flag("-v,--verbose", o.verbose,
	              "show the module's kernel log on stderr, and its tables at the end");
	cmd->add_flag("!--no-progress", o.progress, "no progress bar");
	cmd->add_option("--duration", o.duration_s, "stop after this many seconds (live input)")
	        ->check(CLI::NonNegativeNumber);
	cmd->footer(kFooter);
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{ "zodemux: the demux module's command-line consumer" };
	app.require_subcommand(1);
	app.footer(kFooter);
	CommonOpts o;

	ScanArgs scan;
	auto *c_scan = app.add_subcommand("scan", "channel scan: services, PIDs, CA, names");
	add_common(c_scan, o, true);
	c_scan->add_option("--timeout", scan.timeout_ms,
	                   "time-out per table in ms (stream time "
	                   "for files)")
	        ->capture_default_str();

	SectionsArgs sec;
	auto *c_sec = app.add_subcommand("sections", "dump the sections of a PID");
	add_common(c_sec, o, false);
	c_sec->add_option("--pid", sec.pid, "PID (decimal or 0x hex)")->required();
	c_sec->add_option("--table", sec.table, "table id to keep");
	c_sec->add_option(
	        "--match", sec.match,
	        "filter bytes in hex: byte 0 is the table id, byte k is section byte k+2");
	c_sec->add_option("--mask", sec.mask, "hex, 1 bits are compared (default all of --match)");
	c_sec->add_option("--negate", sec.negate, "hex, a non-zero byte matches when it differs");
	c_sec->add_flag("--crc", sec.crc, "drop long-form sections whose CRC fails");
	c_sec->add_option("--count", sec.count, "stop after N sections");
	c_sec->add_option("--timeout", sec.timeout_ms,
	                  "live input: stop after MS without a section");

	PesArgs pes;
	auto *c_pes = app.add_subcommand("pes", "write the PES packets (or the ES) of a PID");
	add_common(c_pes, o, false);
	c_pes->add_option("--pid", pes.pid, "PID")->required();
	c_pes->add_option("-o,--output", pes.out, "output file, - for standard output")->required();
	c_pes->add_flag("--es", pes.es, "the elementary stream, PES headers removed");

	StatsArgs stats;
	auto *c_stats = app.add_subcommand("stats", "per PID: packets, bit rate, errors, drops");
	add_common(c_stats, o, false);
	c_stats->add_option("--plot", stats.plot, "draw the bit rate of each PID into an SVG file");

	RecordArgs rec;
	auto *c_rec = app.add_subcommand(
	        "record", "record programs or PIDs into TS files through the record service");
	add_common(c_rec, o, false);
	c_rec->add_option("--program", rec.programs,
	                  "program number (repeat: one file per program, OUT-N.ts)");
	c_rec->add_option("--pid", rec.pids, "PID (repeat)");
	c_rec->add_option("-o,--output", rec.out, "output TS file")->required();
	DescrambleArgs des;
	auto *c_des = app.add_subcommand(
	        "descramble", "descramble a program with given control words into a TS file");
	add_common(c_des, o, false);
	c_des->add_option("--program", des.program, "program number");
	c_des->add_option("--pid", des.pids, "PID to descramble and record (repeat)");
	c_des->add_option("--cw-even", des.cw_even, "even control word, 16 hex digits");
	c_des->add_option("--cw-odd", des.cw_odd, "odd control word, 16 hex digits");
	c_des->add_option("--cw-file", des.cw_file,
	                  "control words along the stream: lines 'INDEX|SECONDSs even|odd WORD' "
	                  "(packet index or stream time at which the word is loaded)");
	c_des->add_option("--algo", des.algo, "csa, aes-ecb, aes-cbc, des-ecb or des-cbc")
	        ->capture_default_str();
	c_des->add_option("-o,--output", des.out, "output TS file")->required();

	StatusArgs status;
	auto *c_status = app.add_subcommand(
	        "status", "play a program and show the module's filter, record and key tables");
	add_common(c_status, o, true);
	c_status->add_option("--program", status.program, "program number (default: the first)");

	CheckArgs check;
	auto *c_check = app.add_subcommand(
	        "check", "the stream's health: priority 1 and 2 errors of ETSI TR 101 290");
	add_common(c_check, o, true);
	c_check->add_option("--interval", check.interval_s,
	                    "live input: a summary line (or JSON object) every S seconds");
	c_check->add_option("--pid-timeout", check.pid_timeout_s,
	                    "seconds a PID named by a PMT may be absent (PID error)")
	        ->capture_default_str();

	try {
		app.parse(argc, argv);
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		std::string msg = e.what();
		const std::string where =
		        app.get_subcommands().empty()
		                ? "zodemux"
		                : "zodemux " + app.get_subcommands()[0]->get_name();
		fmt::print(stderr, "{}: {} (see {} --help)\n", where, msg, where);
		return kExitUsage;
	}

	install_signal_handlers();
	if (o.input.empty())
		o.input = bundled_sample();
	CLI::App *cmd = app.get_subcommands()[0];
	try {
		if (cmd == c_scan)
			return cmd_scan(o, scan);
		if (cmd == c_sec)
			return cmd_sections(o, sec);
		if (cmd == c_pes)
			return cmd_pes(o, pes);
		if (cmd == c_stats)
			return cmd_stats(o, stats);
		if (cmd == c_rec)
			return cmd_record(o, rec);
		if (cmd == c_des)
			return cmd_descramble(o, des);
		if (cmd == c_status)
			return cmd_status(o, status);
		if (cmd == c_check)
			return cmd_check(o, check);
	} catch (const ToolError &e) {
		std::fflush(stdout);
		fmt::print(stderr, "zodemux {}: {}\n", cmd->get_name(), e.what());
		return e.code;
	} catch (const std::exception &e) {
		std::fflush(stdout);
		fmt::print(stderr, "zodemux {}: {}\n", cmd->get_name(), e.what());
		return kExitStream;
	}
	return kExitUsage;
}
