// zodemux check: the stream's health as broadcast engineers measure it, the first and
// second priority of the DVB measurement guidelines.
#pragma once

#include "common.h"

namespace zodemux
{

struct CheckArgs {
	double interval_s = 0;    // live inputs: a summary every this many seconds (0 = none)
	double pid_timeout_s = 5; // a PID a PMT names may be absent this long
};

int cmd_check(const CommonOpts &o, const CheckArgs &a);

} // namespace zodemux
