// The command line in words: the parser's errors said plainly, the list of commands, the
// help command and the manual page, all from the commands as they are defined.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace zodemux
{

// "scan, sections, ...": every command of the program.
std::string command_list(const CLI::App &app);
// One line for a parse error, without the program name: an unknown or missing command
// lists the commands; a value out of range reads "--duration must be at least 0".
std::string parse_error_text(const CLI::App &app, const CLI::ParseError &e, int argc, char **argv);
// `zodemux help [COMMAND]`: the help of the program or of one command on stdout; a usage
// error for a command that does not exist.
int print_help(const CLI::App &app, const std::string &command);
// The manual page, zodemux(1), with a section for every command and option.
void write_man_page(const CLI::App &app, const std::string &path, const std::string &version);

} // namespace zodemux
