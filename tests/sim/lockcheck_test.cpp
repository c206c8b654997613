// The sim's held checks (sim_internal.h), built in debug and sanitizer builds: they tell
// the owner of a lock from any other thread, and a function that needs a lock aborts
// with the place when called without it.
#include <sim_demux.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#ifdef ZO_SIM_HELD_CHECKS

TEST(SimLockCheck, TellsTheOwnerAndStopsACallerWithoutTheLock)
{
	EXPECT_FALSE(zosim::held_by_caller(zosim::lock()));
	{
		std::lock_guard<std::mutex> g(zosim::lock());
		EXPECT_TRUE(zosim::held_by_caller(zosim::lock()));
		EXPECT_FALSE(zosim::held_by_caller(zosim::data_lock()));
		bool bOther = true;
		std::thread([&] { bOther = zosim::held_by_caller(zosim::lock()); }).join();
		EXPECT_FALSE(bOther) << "another thread does not hold it";
		EXPECT_EQ(zosim::port_find(DMX_PORT_KIND_RAM, 0),
		          zosim::port_find(DMX_PORT_KIND_RAM, 0));
	}
	EXPECT_FALSE(zosim::held_by_caller(zosim::lock()));

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH((void)zosim::port_find(DMX_PORT_KIND_RAM, 0),
	             "sim lock lock\\(\\) or input_lock\\(\\) not held");
}

#endif
