// Registrations, unregistrations and channel destruction from several threads, racing the
// callback threads while data flows, and a DeInit at the end with callbacks still running.
// Meant for the ThreadSanitizer and AddressSanitizer builds as much as for the others.
#include "api_test.h"

#include <atomic>
#include <random>
#include <thread>

using namespace apitest;

namespace
{

constexpr const char *kShared = "DmxSharedChanCbFunc";
constexpr const char *kPrivate = "DmxPrivateChanCbFunc";

std::atomic<u32> g_calls{ 0 };
std::atomic<u32> g_pieces{ 0 };
std::atomic<u32> g_bad{ 0 };

// Checks each piece by the kind of channel the user data names.
s32 check_cb(u32 h, u32 n, DmxDataBuf *b, u32 user)
{
	g_calls++;
	for (u32 i = 0; i < n; i++) {
		const u8 *p = b[i].pu8Data;
		const u32 len = b[i].u32Len;
		bool ok = p != nullptr && len > 0;
		if (ok && user == kChanSection)
			ok = len >= 3 && zotest::section_total_len(p) == len;
		else if (ok && user == kChanPes)
			// The looped input breaks PES packets at the seam: partial blocks
			// are typed so and may start anywhere.
			ok = b[i].enDataType <= DMX_DATA_TAIL &&
			     (b[i].enDataType != DMX_DATA_WHOLE || len >= 6);
		else if (ok && user == kChanRaw)
			ok = len % 188 == 0 && p[0] == 0x47;
		if (!ok)
			g_bad++;
		g_pieces++;
	}
	// Callbacks may call into the registration functions.
	DmxCbParam p = {};
	if (ZO_MPI_DMX_GetCallback(h, &p) != 0)
		g_bad++;
	return 0;
}

struct Kind {
	u32 type;
	u16 pid;
};

class StressTest : public ApiTest
{
      protected:
	void SetUp() override
	{
		ApiTest::SetUp();
		sample_ = zotest::load_sample();
		ASSERT_FALSE(sample_.empty());
		const zotest::SampleInfo si = zotest::sample_info(sample_);
		kinds_ = { { kChanSection, zotest::kPidPat },
			   { kChanSection, 0x1000 },
			   { kChanSection, zotest::kPidSdt },
			   { kChanPes, si.audio_pid },
			   { kChanRaw, si.video_pid } };
	}

	// Under this much contention (and slow builds) a destroy or DeInit may wait for a
	// callback longer than a second, and says so; nothing else may be logged.
	void TearDown() override
	{
		char line[256];
		for (size_t i = 0; i < zo_klog_count(); i++) {
			ASSERT_NE(zo_klog_get(i, line, sizeof(line)), -2);
			EXPECT_NE(std::strstr(line, "still running after 1 s"), nullptr) << line;
		}
		zo_klog_clear();
		ApiTest::TearDown();
	}

	u32 make(u32 dmx, const Kind &k)
	{
		return open_channel(dmx, k.pid, chan_attr(k.type, 256u << 10));
	}

	static void destroy(u32 h)
	{
		EXPECT_EQ(ZO_UNF_DMX_DeleteAllFilter(h), 0);
		EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
	}

	static void reg(u32 h, u32 mode, u32 user)
	{
		const DmxCbParam p = { mode, check_cb, user };
		const s32 st = ZO_UNF_DMX_RegisterCallback(h, &p);
		EXPECT_TRUE(st == 0 || st == DMX_E_CB_BUSY) << st;
	}

	// One worker: channels made, registered, changed and destroyed in a random order; the
	// last two stay registered.
	void worker(unsigned seed, int rounds)
	{
		std::mt19937 rng(seed);
		std::vector<u32> keep;
		for (int i = 0; i < rounds; i++) {
			const Kind &k = kinds_[rng() % kinds_.size()];
			const u32 dmx = rng() % 2;
			const u32 h = make(dmx, k);
			reg(h, rng() % 2, k.type);
			std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
			switch (rng() % 4) {
			case 0: // unregister, register in the other mode
				EXPECT_EQ(ZO_UNF_DMX_UnRegisterCallback(h), 0);
				reg(h, rng() % 2, k.type);
				std::this_thread::sleep_for(
				        std::chrono::microseconds(rng() % 2000));
				break;
			case 1: // unregister only
				EXPECT_EQ(ZO_UNF_DMX_UnRegisterCallback(h), 0);
				break;
			default: // destroyed while registered
				break;
			}
			if (i >= rounds - 2)
				keep.push_back(h);
			else
				destroy(h);
		}
	}

	Bytes sample_;
	std::vector<Kind> kinds_;
};

} // namespace

TEST_F(StressTest, RegistrationsDestructionAndDeInitRaceTheCallbackThreads)
{
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		g_calls = 0;
		g_pieces = 0;
		g_bad = 0;
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 0), 0);
		ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(1, 0), 0);

		// Data flows through the sim's front end, not through the API, so that it can go
		// on during DeInit.
		std::atomic<bool> stop{ false };
		std::thread feeder([&] {
			size_t off = 0;
			const size_t chunk = 188 * 100;
			while (!stop) {
				if (off + chunk > sample_.size())
					off = 0;
				if (zo_sim_tuner_feed(0, sample_.data() + off, chunk) != 0)
					break;
				off += chunk;
			}
		});

		std::vector<std::thread> workers;
		for (unsigned w = 0; w < 4; w++)
			workers.emplace_back([this, w, round] { worker(w * 7919 + round, 20); });
		for (std::thread &t : workers)
			t.join();

		// Eight channels are left with callbacks; data keeps coming while DeInit runs.
		for (unsigned t = 0; t < kWaitMs && g_calls == 0; t += 5)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
		EXPECT_TRUE(api_closed());
		EXPECT_TRUE(zo_kthread_wait_live(kShared, 0, kWaitMs));
		EXPECT_TRUE(zo_kthread_wait_live(kPrivate, 0, kWaitMs));
		stop = true;
		feeder.join();

		EXPECT_GT(g_calls.load(), 0u);
		EXPECT_GT(g_pieces.load(), 0u);
		EXPECT_EQ(g_bad.load(), 0u);
		EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
	}
}
