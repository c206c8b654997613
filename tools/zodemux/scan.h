// The channel scan of a set-top box: PAT, then every PMT it names, SDT, NIT and CAT,
// each with a time-out, through section filters of the module.
#pragma once

#include <string>
#include <vector>

#include "psi.h"
#include "runner.h"

namespace zodemux
{

struct ScanResult {
	Multiplex mux;
	std::vector<std::string> timed_out; // "PAT", "SDT", "NIT", "CAT", "PMT of service 3"
	bool pat_found = false;
};

// Runs the input until every table is complete or timed out (time-outs in stream time
// for files, in wall-clock time for live inputs), or the input ends.
// Without names, only the PAT and the PMTs are waited for (enough to know the PIDs).
ScanResult run_scan(Runner &r, Session &s, uint32_t timeout_ms, bool names = true);

// {"transport_stream": {...}}: the multiplex's own facts, null where not known.
nlohmann::json scan_json(const ScanResult &res);
// The scan as the text the command prints: the multiplex, its EMM PIDs, each service,
// and the tables that timed out.
std::string scan_text(const ScanResult &res);

} // namespace zodemux
