// Small helpers every suite may use: waiting for a condition, and joining byte runs.
#ifndef ZODEMUX_TESTS_ZO_TEST_UTIL_H
#define ZODEMUX_TESTS_ZO_TEST_UTIL_H

#include "ts_build.h"

#include <chrono>
#include <thread>
#include <vector>

namespace zotest
{

// Polls a condition every millisecond for up to ten seconds; true when it came to hold.
template <typename Pred> bool eventually(Pred pred)
{
	for (int i = 0; i < 10000; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return pred();
}

// The bytes of all parts, one after the other.
inline Bytes concat(const std::vector<Bytes> &parts)
{
	Bytes out;
	for (const Bytes &b : parts)
		out.insert(out.end(), b.begin(), b.end());
	return out;
}

} // namespace zotest

#endif
