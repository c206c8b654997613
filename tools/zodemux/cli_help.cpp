#include "cli_help.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common.h"

namespace zodemux
{

namespace
{

std::vector<const CLI::App *> commands(const CLI::App &app)
{
	return app.get_subcommands([](const CLI::App *) { return true; });
}

const CLI::App *find_command(const CLI::App &app, const std::string &name)
{
	for (const CLI::App *c : commands(app))
		if (c->get_name() == name)
			return c;
	return nullptr;
}

// A bound of a range as people write it: 0, 1.5, 65535.
std::string number_text(const std::string &text)
{
	const double v = std::strtod(text.c_str(), nullptr);
	return fmt::format("{:g}", v);
}

bool is_number(const std::string &text)
{
	char *end = nullptr;
	std::strtod(text.c_str(), &end);
	return !text.empty() && end && *end == '\0';
}

// What an option of this type takes, in words.
std::string kind_of(const CLI::App &app, const std::string &name)
{
	std::string type;
	for (const CLI::App *c : commands(app))
		for (const CLI::Option *o : c->get_options())
			if (o->check_name(name))
				type = o->get_type_name();
	if (type.rfind("UINT", 0) == 0)
		return "a whole number, at least 0";
	if (type.rfind("INT", 0) == 0)
		return "a whole number";
	if (type.rfind("FLOAT", 0) == 0)
		return "a number";
	return "a valid value";
}

} // namespace

std::string command_list(const CLI::App &app)
{
	std::string list;
	for (const CLI::App *c : commands(app))
		list += (list.empty() ? "" : ", ") + c->get_name();
	return list;
}

std::string parse_error_text(const CLI::App &app, const CLI::ParseError &e, int argc, char **argv)
{
	const std::string msg = e.what();
	if (app.get_subcommands().empty()) {
		const std::string first = argc > 1 ? argv[1] : "";
		if (!first.empty() && first[0] != '-')
			return fmt::format("'{}' is not a command; the commands are {}", first,
			                   command_list(app));
		if (msg.find("subcommand") != std::string::npos)
			return fmt::format("a command is needed: {}", command_list(app));
	}
	// Range validators: "--duration: Value -1 not in range 0.000000 to 1.797e+308".
	const size_t colon = msg.find(": ");
	const std::string name = colon == std::string::npos ? "" : msg.substr(0, colon);
	const std::string rest = colon == std::string::npos ? "" : msg.substr(colon + 2);
	const size_t range = rest.find(" not in range ");
	const size_t to = rest.rfind(" to ");
	if (rest.rfind("Value ", 0) == 0 && range != std::string::npos && to > range) {
		const std::string value = rest.substr(6, range - 6);
		const std::string lo = rest.substr(range + 14, to - range - 14);
		const std::string hi = rest.substr(to + 4);
		if (!is_number(value))
			return fmt::format("{}: '{}' is not a number", name, value);
		const double low = std::strtod(lo.c_str(), nullptr);
		const double high = std::strtod(hi.c_str(), nullptr);
		if (high > 1e300 && low > 0 && low < 1e-300)
			return fmt::format("{} must be above 0", name);
		if (high > 1e300)
			return fmt::format("{} must be at least {}", name, number_text(lo));
		return fmt::format("{} must be from {} to {}", name, number_text(lo),
		                   number_text(hi));
	}
	// The tool's own validators say "must ...": "--packet-size: must be 188, ...".
	if (!name.empty() && rest.rfind("must ", 0) == 0)
		return fmt::format("{} {}", name, rest);
	// A value the option's type does not take: "Could not convert: --timeout = abc".
	const std::string convert = "Could not convert: ";
	const size_t eq = msg.find(" = ");
	if (msg.rfind(convert, 0) == 0 && eq != std::string::npos) {
		const std::string opt = msg.substr(convert.size(), eq - convert.size());
		return fmt::format("{} takes {}, not '{}'", opt, kind_of(app, opt),
		                   msg.substr(eq + 3));
	}
	return msg;
}

int print_help(const CLI::App &app, const std::string &command)
{
	if (command.empty()) {
		// The program's own help (help() would give that of the command running: help).
		fmt::print("{}", app.get_formatter()->make_help(&app, app.get_name(),
		                                                CLI::AppFormatMode::Normal));
		return kExitOk;
	}
	const CLI::App *c = find_command(app, command);
	if (!c) {
		fmt::print(stderr, "zodemux help: '{}' is not a command; the commands are {}\n",
		           command, command_list(app));
		return kExitUsage;
	}
	fmt::print("{}", c->help(app.get_name()));
	return kExitOk;
}

namespace
{

// Text for roff: backslashes and minus signs escaped, no line starting with a dot.
std::string roff(const std::string &text)
{
	std::string out;
	for (char ch : text) {
		if (ch == '\\')
			out += "\\e";
		else if (ch == '-')
			out += "\\-";
		else
			out += ch;
	}
	if (!out.empty() && (out[0] == '.' || out[0] == '\''))
		out = "\\&" + out;
	return out;
}

const char *kManHead = R"(.SH NAME
zodemux \- the demux module's command\-line consumer
.SH SYNOPSIS
.B zodemux
.I COMMAND
.RI [ OPTIONS ]
.RI [ INPUT ]
.br
.B zodemux help
.RI [ COMMAND ]
.br
.B zodemux \-\-version
.SH DESCRIPTION
.B zodemux
plays the consuming module of the demux layer on a development machine: it feeds a
transport stream into the simulated SoC and scans, dumps sections, extracts PES, records,
descrambles and counts through the module's exported interface.
.PP
.I INPUT
is a file,
.B \-
for standard input, or
.BI udp:// ADDR : PORT
or
.BI rtp:// ADDR : PORT
(a host name or an address; a multicast address is joined; live inputs run until
.BR \-\-duration ,
.B \-\-count
or Ctrl\-C).
Without
.IR INPUT ,
standard input is read when it is a pipe or a file; otherwise
.B scan
and
.B status
use the bundled sample and say so on standard error.
.PP
Packets of 188 bytes, of 192 bytes (M2TS, a time stamp before each packet) and of
204 bytes (16 bytes of parity after each) are told apart by the spacing of their sync
bytes in the first MiB of the input, and the module is fed 188\-byte packets;
.B \-\-packet\-size
forces one size.
Input without sync bytes at any of these spacings is not a transport stream: the command
ends with exit status 1 and one line saying so.
.SH COMMANDS
)";

const char *kManTail = R"(.SH EXIT STATUS
.TP
.B 0
done
.TP
.B 1
the stream or the module failed, the input is not a transport stream, or what was asked
is not in it
.TP
.B 2
bad arguments, or paths that cannot be opened
.SH ENVIRONMENT
.TP
.B ZODEMUX_SAMPLE
the stream used in place of the bundled sample
.SH EXAMPLES
.nf
zodemux scan recording.m2ts
cat capture.ts | zodemux stats \-\-json
zodemux record udp://239.1.1.1:5000 \-\-program 1 \-\-duration 60 \-o program1.ts
zodemux help record
.fi
.SH SEE ALSO
.BR ffprobe (1)
)";

} // namespace

namespace
{

std::string option_entry(const CLI::Option *o)
{
	const std::string names = o->get_name(false, true);
	std::string spec;
	size_t start = 0;
	for (size_t comma; (comma = names.find(',', start)) != std::string::npos; start = comma + 1)
		spec += "\\fB" + roff(names.substr(start, comma - start)) + "\\fR, ";
	spec += "\\fB" + roff(names.substr(start)) + "\\fR";
	if (o->get_type_size() != 0 && !o->get_type_name().empty())
		spec += " \\fI" + roff(o->get_type_name()) + "\\fR";
	return fmt::format(".TP\n{}\n{}\n", spec, roff(o->get_description()));
}

bool listed(const CLI::Option *o)
{
	return !o->get_positional() && o->get_name(false, true) != "-h,--help";
}

} // namespace

void write_man_page(const CLI::App &app, const std::string &path, const std::string &version)
{
	std::string page =
	        fmt::format(".TH ZODEMUX 1 \"\" \"zodemux {}\" \"User Commands\"\n", roff(version));
	page += kManHead;
	// Options that every command (but help) has are described once.
	std::vector<const CLI::App *> cmds;
	for (const CLI::App *c : commands(app))
		if (c->get_name() != "help")
			cmds.push_back(c);
	auto common = [&](const CLI::Option *o) {
		for (const CLI::App *c : cmds) {
			bool has = false;
			for (const CLI::Option *p : c->get_options())
				has = has || p->get_name(false, true) == o->get_name(false, true);
			if (!has)
				return false;
		}
		return true;
	};
	if (!cmds.empty()) {
		page += ".SS \"Options of every command\"\n";
		for (const CLI::Option *o : cmds[0]->get_options())
			if (listed(o) && common(o))
				page += option_entry(o);
	}
	for (const CLI::App *c : commands(app)) {
		std::string args;
		for (const CLI::Option *o : c->get_options())
			if (o->get_positional())
				args += " " + (o->get_required() ? o->get_name()
				                                 : "[" + o->get_name() + "]");
		page += fmt::format(".SS \"{} [OPTIONS]{}\"\n{}\n", c->get_name(), roff(args),
		                    roff(c->get_description()));
		for (const CLI::Option *o : c->get_options())
			if (listed(o) && (c->get_name() == "help" || !common(o)))
				page += option_entry(o);
	}
	page += kManTail;
	FILE *f = std::fopen(path.c_str(), "w");
	if (!f)
		usage_error(fmt::format("cannot write {}", path));
	const bool ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
	if (std::fclose(f) != 0 || !ok)
		stream_error(fmt::format("cannot write {}", path));
}

} // namespace zodemux
