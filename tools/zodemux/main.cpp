// zodemux: plays the consuming module on a development machine. Every command feeds a
// transport stream into the simulated SoC and uses the module's exported interface to
// scan, dump sections, extract PES, record, descramble and count.
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli_help.h"
#include "check.h"
#include "commands.h"
#include "runner.h"
#include "input.h"
#include "session.h"

using namespace zodemux;

namespace
{

const char *kFooter = "\nINPUT is a file, - for standard input, or udp://ADDR:PORT or "
                      "rtp://ADDR:PORT (live: runs until --duration or Ctrl-C).\n"
                      "Exit codes: 0 done, 1 the stream or the module failed (or what was asked "
                      "is not in it), 2 bad arguments.";

// Commands that scan the bundled sample when given no INPUT and nothing on standard input.
std::vector<const CLI::App *> g_sample_ok;

void add_common(CLI::App *cmd, CommonOpts &o, bool input_optional)
{
	cmd->add_option("INPUT", o.input,
	                input_optional ? "transport stream (default: standard input when it is "
	                                 "a pipe or a file, else the bundled sample)"
	                               : "transport stream (default: standard input when it is "
	                                 "a pipe or a file)");
	if (input_optional)
		g_sample_ok.push_back(cmd);
	cmd->add_flag("--json", o.json, "one JSON object per line");
	cmd->add_flag("-v,--verbose", o.verbose,
	              "show the module's kernel log on stderr, and its tables at the end");
	cmd->add_flag_callback(
	        "--no-progress", [&o] { o.progress = false; }, "no progress bar");
	cmd->add_option("--packet-size", o.packet_size,
	                "read the input as packets of 188, 192 (M2TS) or 204 bytes (default: "
	                "found from the sync bytes)")
	        ->check(CLI::Validator(
	                [](std::string &v) {
		                return v == "188" || v == "192" || v == "204"
		                               ? std::string()
		                               : std::string("must be 188, 192 or 204");
	                },
	                "", "packet size"))
	        ->type_name("188|192|204");
	cmd->add_option("--duration", o.duration_s,
	                "stop after this many seconds (stream time for files, wall-clock time "
	                "for live input)")
	        ->check(CLI::NonNegativeNumber);
	cmd->add_option("--interval", o.interval_s,
	                "live input: a line with packets, rate, CC errors and drops every S "
	                "seconds")
	        ->check(CLI::NonNegativeNumber);
	cmd->footer(kFooter);
}

// --count for the commands that read packets through (sections has its own).
void add_count(CLI::App *cmd, CommonOpts &o)
{
	cmd->add_option("--count", o.count, "stop after N input packets");
}

// Ctrl-C ended a file run: its results are partial; say so and exit 130.
int after_run(const CommonOpts &o, int rc)
{
	if (!g_interruption.set)
		return rc;
	std::fflush(stdout);
	if (o.json && !o.data_on_stdout)
		fmt::print("{{\"interrupted\":true,\"at_s\":{:.1f},\"of_s\":{}}}\n",
		           g_interruption.at_s,
		           g_interruption.of_s >= 0 ? fmt::format("{:.1f}", g_interruption.of_s)
		                                    : std::string("null"));
	std::fflush(stdout);
	fmt::print(stderr, "zodemux: {}\n", interruption_text());
	return kExitInterrupted;
}

// With no INPUT: standard input when something is piped or redirected into it, else the
// bundled sample for the commands that take it.
std::string default_input(const CLI::App *cmd)
{
	struct stat st {
	};
	if (fstat(0, &st) == 0 &&
	    (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)))
		return "-";
	if (std::find(g_sample_ok.begin(), g_sample_ok.end(), cmd) == g_sample_ok.end())
		usage_error("INPUT is needed: a file, - for standard input, udp://ADDR:PORT or "
		            "rtp://ADDR:PORT");
	const std::string sample = bundled_sample();
	fmt::print(stderr, "zodemux {}: no INPUT: reading the bundled sample {}\n", cmd->get_name(),
	           sample);
	return sample;
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{ "zodemux: the demux module's command-line consumer", "zodemux" };
	app.require_subcommand(1);
	app.footer(kFooter);
	app.set_version_flag("--version", "zodemux " ZODEMUX_VERSION);
	// The build writes the manual page with this (not in the help).
	app.add_option_function<std::string>(
	           "--man",
	           [&app](const std::string &path) {
		           write_man_page(app, path, ZODEMUX_VERSION);
		           throw CLI::Success();
	           },
	           "write the manual page")
	        ->group("");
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
	c_sec->add_flag("--decode", sec.decode, "fields and descriptors in place of the hex dump");
	c_sec->add_option("--count", sec.count, "stop after N sections");
	c_sec->add_option("--timeout", sec.timeout_ms,
	                  "live input: stop after MS without a section");

	TablesArgs tables;
	auto *c_tables = app.add_subcommand(
	        "tables", "decode PAT, CAT, PMT, NIT, SDT, BAT, EIT, TDT and TOT");
	add_common(c_tables, o, true);
	c_tables->add_flag("--changes", tables.changes,
	                   "each version of each section once (the first TDT only)");

	PesArgs pes;
	auto *c_pes = app.add_subcommand("pes", "write the PES packets (or the ES) of a PID");
	add_common(c_pes, o, false);
	add_count(c_pes, o);
	c_pes->add_option("--pid", pes.pid, "PID")->required();
	c_pes->add_option("-o,--output", pes.out, "output file, - for standard output")->required();
	c_pes->add_flag("--es", pes.es, "the elementary stream, PES headers removed");

	StatsArgs stats;
	auto *c_stats = app.add_subcommand("stats", "per PID: packets, bit rate, errors, drops");
	add_common(c_stats, o, false);
	add_count(c_stats, o);
	c_stats->add_option("--plot", stats.plot, "draw the bit rate of each PID into an SVG file");
	c_stats->add_option("--window", stats.window_s,
	                    "plot: average the rates over S seconds (default 1)")
	        ->check(CLI::PositiveNumber);

	RecordArgs rec;
	auto *c_rec = app.add_subcommand(
	        "record", "record programs or PIDs into TS files through the record service");
	add_common(c_rec, o, false);
	add_count(c_rec, o);
	c_rec->add_option("--program", rec.programs,
	                  "program number (repeat: one file per program, OUT-N.ts)");
	c_rec->add_option("--pid", rec.pids, "PID (repeat)");
	c_rec->add_option("-o,--output", rec.out,
	                  "output TS file, - for standard output, or udp://ADDR:PORT or "
	                  "rtp://ADDR:PORT (7 packets a datagram)")
	        ->required();
	c_rec->add_flag("--keep-pat", rec.keep_pat,
	                "keep the input's PAT (default: a PAT of the recorded program only)");
	c_rec->add_flag("--pace", rec.pace, "send at the program's PCR rate (udp:// and rtp://)");
	DescrambleArgs des;
	auto *c_des = app.add_subcommand(
	        "descramble", "descramble a program with given control words into a TS file");
	add_common(c_des, o, false);
	add_count(c_des, o);
	c_des->add_option("--program", des.program, "program number");
	c_des->add_option("--pid", des.pids, "PID to descramble and record (repeat)");
	c_des->add_option("--cw-even", des.cw_even, "even control word, 16 hex digits");
	c_des->add_option("--cw-odd", des.cw_odd, "odd control word, 16 hex digits");
	c_des->add_option("--cw-file", des.cw_file,
	                  "control words along the stream: lines 'INDEX|SECONDSs even|odd WORD' "
	                  "(packet index or stream time at which the word is loaded)");
	c_des->add_option("--algo", des.algo, "csa, aes-ecb, aes-cbc, des-ecb or des-cbc")
	        ->capture_default_str();
	c_des->add_option("-o,--output", des.out,
	                  "output TS file, - for standard output, or udp://ADDR:PORT or "
	                  "rtp://ADDR:PORT")
	        ->required();
	c_des->add_flag("--pace", des.pace, "send at the program's PCR rate (udp:// and rtp://)");

	StatusArgs status;
	auto *c_status = app.add_subcommand(
	        "status", "play a program and show the module's filter, record and key tables");
	add_common(c_status, o, true);
	c_status->add_option("--program", status.program, "program number (default: the first)");

	CheckArgs check;
	auto *c_check = app.add_subcommand(
	        "check", "the stream's health: priority 1 and 2 errors of ETSI TR 101 290");
	add_common(c_check, o, true);
	c_check->add_option("--pid-timeout", check.pid_timeout_s,
	                    "seconds a PID named by a PMT may be absent (PID error)")
	        ->capture_default_str();

	std::string help_topic;
	auto *c_help = app.add_subcommand("help", "the help of the program, or of one command");
	c_help->add_option("COMMAND", help_topic, "command");

	try {
		app.parse(argc, argv);
	} catch (const CLI::Success &e) {
		return app.exit(e);
	} catch (const ToolError &e) {
		fmt::print(stderr, "zodemux: {}\n", e.what());
		return e.code;
	} catch (const CLI::ParseError &e) {
		const std::string msg = parse_error_text(app, e, argc, argv);
		const bool in_command = !app.get_subcommands().empty();
		const std::string where =
		        in_command ? "zodemux " + app.get_subcommands()[0]->get_name() : "zodemux";
		fmt::print(stderr, "{}: {} (see {})\n", where, msg,
		           in_command ? where + " --help" : std::string("zodemux help"));
		return kExitUsage;
	}

	CLI::App *cmd = app.get_subcommands()[0];
	o.data_on_stdout = (cmd == c_pes && pes.out == "-") || (cmd == c_rec && rec.out == "-") ||
	                   (cmd == c_des && des.out == "-");
	if (cmd == c_help)
		return print_help(app, help_topic);
	install_signal_handlers();
	Input::force_packet_size(o.packet_size);
	try {
		if (o.input.empty())
			o.input = default_input(cmd);
		if (cmd == c_scan)
			return after_run(o, cmd_scan(o, scan));
		if (cmd == c_sec)
			return after_run(o, cmd_sections(o, sec));
		if (cmd == c_tables)
			return after_run(o, cmd_tables(o, tables));
		if (cmd == c_pes)
			return after_run(o, cmd_pes(o, pes));
		if (cmd == c_stats)
			return after_run(o, cmd_stats(o, stats));
		if (cmd == c_rec)
			return after_run(o, cmd_record(o, rec));
		if (cmd == c_des)
			return after_run(o, cmd_descramble(o, des));
		if (cmd == c_status)
			return after_run(o, cmd_status(o, status));
		if (cmd == c_check) {
			check.interval_s = o.interval_s;
			return after_run(o, cmd_check(o, check));
		}
	} catch (const ToolError &e) {
		std::fflush(stdout);
		if (g_output_closed.load())
			return kExitOk; // the reader of standard output has gone: end quietly
		fmt::print(stderr, "zodemux {}: {}\n", cmd->get_name(), e.what());
		return after_run(o, e.code);
	} catch (const std::exception &e) {
		std::fflush(stdout);
		fmt::print(stderr, "zodemux {}: {}\n", cmd->get_name(), e.what());
		return after_run(o, kExitStream);
	}
	return kExitUsage;
}
