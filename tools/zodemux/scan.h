// The channel scan of a set-top box: PAT, then every PMT it names, SDT and NIT, each
// with a time-out, through section filters of the module.
#pragma once

#include <string>
#include <vector>

#include "psi.h"
#include "runner.h"

namespace zodemux
{

struct ScanResult {
	Multiplex mux;
	std::vector<std::string> timed_out; // "PAT", "SDT", "NIT", "PMT of service 3"
	bool pat_found = false;
};

// Runs the input until every table is complete or timed out (time-outs in stream time
// for files, in wall-clock time for live inputs), or the input ends.
// Without names, only the PAT and the PMTs are waited for (enough to know the PIDs).
ScanResult run_scan(Runner &r, Session &s, uint32_t timeout_ms, bool names = true);

} // namespace zodemux
