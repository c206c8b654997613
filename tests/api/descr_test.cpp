// The descrambler family of the demux API, both layers: status of every entry point
// (closed API, null pointers, driver refusal), outputs written only on success, the
// records the driver receives, and the statistics event that follows every even key.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi_descrambler.h"
#include "unf_demux.h"
#include "unf_descrambler.h"
#include "zo_ktest.h"
#include "zo_sim.h"
#include "zo_sim_ext.h"

namespace
{

constexpr u32 kUntouched = 0xDEADBEEFu;
constexpr u32 kEvenKeyEvent = 8;

// The outputs an entry point may write; each starts as kUntouched.
struct Outs {
	u32 hKey = kUntouched;
	u32 u32Count = kUntouched;
	DescramblerAttr stAttr = { kUntouched, kUntouched, kUntouched };

	bool untouched() const
	{
		return hKey == kUntouched && u32Count == kUntouched &&
		       stAttr.u32Kind == kUntouched && stAttr.u32DescrType == kUntouched &&
		       stAttr.u32Flag == kUntouched;
	}
};

// What the entries of a table work on: a descrambler and a channel when the API is
// open, any values when it is closed.
struct Target {
	u32 hKey = 0x1234u;
	u32 hChannel = 0xA1000000u;
};

// One entry point of one layer.
struct Entry {
	std::string name;
	const char *drv; // the driver call it makes, nullptr: none
	bool even_key;   // raises the statistics event
	std::function<s32(const Target &, Outs &)> call;
	std::function<s32(const Target &)> call_null; // empty: takes no pointer
};

const u8 kKey[DMX_KEY_BYTES] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
	                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F };
const DescramblerAttr kAesEcb = { 0, ZO_SIM_DESCR_AES_ECB, 0 };

// The twelve access-layer functions.
std::vector<Entry> mpi_entries()
{
	return {
		{ "ZO_MPI_DMX_CreateDescrambler", "ZO_DRV_DMX_CreateDescrambler", false,
		  [](const Target &, Outs &o) {
		          return ZO_MPI_DMX_CreateDescrambler(0, &kAesEcb, &o.hKey);
		  },
		  [](const Target &) {
		          u32 h = kUntouched;
		          const s32 a = ZO_MPI_DMX_CreateDescrambler(0, nullptr, &h);
		          const s32 b = ZO_MPI_DMX_CreateDescrambler(0, &kAesEcb, nullptr);
		          EXPECT_EQ(h, kUntouched);
		          return a == b ? a : 0;
		  } },
		{ "ZO_MPI_DMX_DestroyDescrambler",
		  "ZO_DRV_DMX_DestroyDescrambler",
		  false,
		  [](const Target &t, Outs &) { return ZO_MPI_DMX_DestroyDescrambler(t.hKey); },
		  {} },
		{ "ZO_MPI_DMX_GetDescramblerAttr", nullptr, false,
		  [](const Target &t, Outs &o) {
		          return ZO_MPI_DMX_GetDescramblerAttr(t.hKey, &o.stAttr);
		  },
		  [](const Target &t) { return ZO_MPI_DMX_GetDescramblerAttr(t.hKey, nullptr); } },
		{ "ZO_MPI_DMX_SetDescramblerAttr", nullptr, false,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_SetDescramblerAttr(t.hKey, &kAesEcb);
		  },
		  [](const Target &t) { return ZO_MPI_DMX_SetDescramblerAttr(t.hKey, nullptr); } },
		{ "ZO_MPI_DMX_SetDescramblerEvenKey", "ZO_DRV_DMX_SetDescramblerEvenKey", true,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_SetDescramblerEvenKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_MPI_DMX_SetDescramblerEvenKey(t.hKey, nullptr);
		  } },
		{ "ZO_MPI_DMX_SetDescramblerOddKey", "ZO_DRV_DMX_SetDescramblerOddKey", false,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_SetDescramblerOddKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_MPI_DMX_SetDescramblerOddKey(t.hKey, nullptr);
		  } },
		{ "ZO_MPI_DMX_SetDescramblerEvenIVKey", "ZO_DRV_DMX_SetDescramblerEvenIVKey", false,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_SetDescramblerEvenIVKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_MPI_DMX_SetDescramblerEvenIVKey(t.hKey, nullptr);
		  } },
		{ "ZO_MPI_DMX_SetDescramblerOddIVKey", "ZO_DRV_DMX_SetDescramblerOddIVKey", false,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_SetDescramblerOddIVKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_MPI_DMX_SetDescramblerOddIVKey(t.hKey, nullptr);
		  } },
		{ "ZO_MPI_DMX_AttachDescrambler",
		  "ZO_DRV_DMX_AttachDescrambler",
		  false,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_AttachDescrambler(t.hKey, t.hChannel);
		  },
		  {} },
		{ "ZO_MPI_DMX_DetachDescrambler",
		  "ZO_DRV_DMX_DetachDescrambler",
		  false,
		  [](const Target &t, Outs &) {
		          return ZO_MPI_DMX_DetachDescrambler(t.hKey, t.hChannel);
		  },
		  {} },
		{ "ZO_MPI_DMX_GetDescramblerKeyHandle", "ZO_DRV_DMX_GetDescramblerKeyHandle", false,
		  [](const Target &t, Outs &o) {
		          return ZO_MPI_DMX_GetDescramblerKeyHandle(t.hChannel, &o.hKey);
		  },
		  [](const Target &t) {
		          return ZO_MPI_DMX_GetDescramblerKeyHandle(t.hChannel, nullptr);
		  } },
		{ "ZO_MPI_DMX_GetFreeDescramblerKeyCount", "ZO_DRV_DMX_GetFreeDescramblerKeyCount",
		  false,
		  [](const Target &, Outs &o) {
		          return ZO_MPI_DMX_GetFreeDescramblerKeyCount(0, &o.u32Count);
		  },
		  [](const Target &) {
		          return ZO_MPI_DMX_GetFreeDescramblerKeyCount(0, nullptr);
		  } },
	};
}

// The thirteen unified entry points: the same table through the forwarding layer, plus
// the default create.
std::vector<Entry> unf_entries()
{
	return {
		{ "ZO_UNF_DMX_CreateDescrambler", "ZO_DRV_DMX_CreateDescrambler", false,
		  [](const Target &, Outs &o) { return ZO_UNF_DMX_CreateDescrambler(0, &o.hKey); },
		  [](const Target &) { return ZO_UNF_DMX_CreateDescrambler(0, nullptr); } },
		{ "ZO_UNF_DMX_CreateDescramblerExt", "ZO_DRV_DMX_CreateDescrambler", false,
		  [](const Target &, Outs &o) {
		          return ZO_UNF_DMX_CreateDescramblerExt(0, &kAesEcb, &o.hKey);
		  },
		  [](const Target &) {
		          u32 h = kUntouched;
		          const s32 a = ZO_UNF_DMX_CreateDescramblerExt(0, nullptr, &h);
		          const s32 b = ZO_UNF_DMX_CreateDescramblerExt(0, &kAesEcb, nullptr);
		          EXPECT_EQ(h, kUntouched);
		          return a == b ? a : 0;
		  } },
		{ "ZO_UNF_DMX_DestroyDescrambler",
		  "ZO_DRV_DMX_DestroyDescrambler",
		  false,
		  [](const Target &t, Outs &) { return ZO_UNF_DMX_DestroyDescrambler(t.hKey); },
		  {} },
		{ "ZO_UNF_DMX_GetDescramblerAttr", nullptr, false,
		  [](const Target &t, Outs &o) {
		          return ZO_UNF_DMX_GetDescramblerAttr(t.hKey, &o.stAttr);
		  },
		  [](const Target &t) { return ZO_UNF_DMX_GetDescramblerAttr(t.hKey, nullptr); } },
		{ "ZO_UNF_DMX_SetDescramblerAttr", nullptr, false,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_SetDescramblerAttr(t.hKey, &kAesEcb);
		  },
		  [](const Target &t) { return ZO_UNF_DMX_SetDescramblerAttr(t.hKey, nullptr); } },
		{ "ZO_UNF_DMX_SetDescramblerEvenKey", "ZO_DRV_DMX_SetDescramblerEvenKey", true,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_SetDescramblerEvenKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_UNF_DMX_SetDescramblerEvenKey(t.hKey, nullptr);
		  } },
		{ "ZO_UNF_DMX_SetDescramblerOddKey", "ZO_DRV_DMX_SetDescramblerOddKey", false,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_SetDescramblerOddKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_UNF_DMX_SetDescramblerOddKey(t.hKey, nullptr);
		  } },
		{ "ZO_UNF_DMX_SetDescramblerEvenIVKey", "ZO_DRV_DMX_SetDescramblerEvenIVKey", false,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_SetDescramblerEvenIVKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_UNF_DMX_SetDescramblerEvenIVKey(t.hKey, nullptr);
		  } },
		{ "ZO_UNF_DMX_SetDescramblerOddIVKey", "ZO_DRV_DMX_SetDescramblerOddIVKey", false,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_SetDescramblerOddIVKey(t.hKey, kKey);
		  },
		  [](const Target &t) {
		          return ZO_UNF_DMX_SetDescramblerOddIVKey(t.hKey, nullptr);
		  } },
		{ "ZO_UNF_DMX_AttachDescrambler",
		  "ZO_DRV_DMX_AttachDescrambler",
		  false,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_AttachDescrambler(t.hKey, t.hChannel);
		  },
		  {} },
		{ "ZO_UNF_DMX_DetachDescrambler",
		  "ZO_DRV_DMX_DetachDescrambler",
		  false,
		  [](const Target &t, Outs &) {
		          return ZO_UNF_DMX_DetachDescrambler(t.hKey, t.hChannel);
		  },
		  {} },
		{ "ZO_UNF_DMX_GetDescramblerKeyHandle", "ZO_DRV_DMX_GetDescramblerKeyHandle", false,
		  [](const Target &t, Outs &o) {
		          return ZO_UNF_DMX_GetDescramblerKeyHandle(t.hChannel, &o.hKey);
		  },
		  [](const Target &t) {
		          return ZO_UNF_DMX_GetDescramblerKeyHandle(t.hChannel, nullptr);
		  } },
		{ "ZO_UNF_DMX_GetFreeDescramblerKeyCount", "ZO_DRV_DMX_GetFreeDescramblerKeyCount",
		  false,
		  [](const Target &, Outs &o) {
		          return ZO_UNF_DMX_GetFreeDescramblerKeyCount(0, &o.u32Count);
		  },
		  [](const Target &) {
		          return ZO_UNF_DMX_GetFreeDescramblerKeyCount(0, nullptr);
		  } },
	};
}

std::vector<Entry> all_entries()
{
	std::vector<Entry> out = mpi_entries();
	for (Entry &e : unf_entries())
		out.push_back(std::move(e));
	return out;
}

// Statistics events raised so far, as (event, value) pairs.
std::vector<std::pair<u32, u32>> events()
{
	std::vector<std::pair<u32, u32>> out;
	for (u32 i = 0; i < zo_sim_stat_event_count(); i++) {
		u32 ev = 0, val = 0;
		EXPECT_EQ(zo_sim_stat_event(i, &ev, &val), 0);
		out.emplace_back(ev, val);
	}
	return out;
}

class DescrApiClosed : public ::testing::Test
{
      protected:
	void SetUp() override { zo_sim_reset(); }
};

TEST_F(DescrApiClosed, EveryEntryPointRefusedWithoutDriverCallOrEvent)
{
	const Target t;
	for (const Entry &e : all_entries()) {
		SCOPED_TRACE(e.name);
		Outs o;
		EXPECT_EQ(e.call(t, o), DMX_E_NOT_OPEN);
		EXPECT_TRUE(o.untouched());
		if (e.call_null) {
			// The open check comes before the pointer check.
			EXPECT_EQ(e.call_null(t), DMX_E_NOT_OPEN);
		}
	}
	EXPECT_EQ(zo_sim_total_calls(), 0u);
	EXPECT_EQ(zo_sim_stat_event_count(), 0u);
}

TEST_F(DescrApiClosed, ClosedAgainAfterDeInit)
{
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	u32 hKey = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateDescrambler(0, &hKey), 0);
	ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	const u32 calls = zo_sim_total_calls();
	u32 h = kUntouched;
	EXPECT_EQ(ZO_UNF_DMX_CreateDescrambler(0, &h), DMX_E_NOT_OPEN);
	EXPECT_EQ(h, kUntouched);
	EXPECT_EQ(ZO_UNF_DMX_SetDescramblerEvenKey(hKey, kKey), DMX_E_NOT_OPEN);
	EXPECT_EQ(ZO_UNF_DMX_DestroyDescrambler(hKey), DMX_E_NOT_OPEN);
	EXPECT_EQ(zo_sim_total_calls(), calls);
	EXPECT_EQ(zo_sim_stat_event_count(), 0u);
	zo_sim_reset(); // the descrambler the closed API can no longer destroy
}

// The API open, one AES descrambler and one section channel on demux 0.
class DescrApi : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		zo_sim_reset();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		ASSERT_EQ(ZO_UNF_DMX_CreateDescramblerExt(0, &kAesEcb, &t_.hKey), 0);
		DmxChanAttr ca;
		ASSERT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&ca), 0);
		ASSERT_EQ(ZO_UNF_DMX_CreateChannel(0, &ca, &t_.hChannel), 0);
		ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(t_.hChannel, 0x100), 0);
	}
	void TearDown() override
	{
		// Every descrambler a test made is destroyed through the API it tests.
		for (u32 h : made_)
			(void)ZO_UNF_DMX_DestroyDescrambler(h);
		EXPECT_EQ(ZO_UNF_DMX_DestroyDescrambler(t_.hKey), 0);
		EXPECT_EQ(zo_sim_descr_live(), 0u);
		EXPECT_EQ(ZO_UNF_DMX_DeInit(), 0);
	}

	u32 made(u32 h)
	{
		made_.push_back(h);
		return h;
	}

	ZoSimDescrInfo info(u32 hKey)
	{
		ZoSimDescrInfo i;
		std::memset(&i, 0, sizeof(i));
		EXPECT_EQ(zo_sim_descr_info(hKey, &i), 0);
		return i;
	}

	Target t_;
	std::vector<u32> made_;
};

TEST_F(DescrApi, NullPointersRefusedWithoutDriverCallOrEvent)
{
	for (const Entry &e : all_entries()) {
		if (!e.call_null)
			continue;
		SCOPED_TRACE(e.name);
		const u32 calls = zo_sim_total_calls();
		EXPECT_EQ(e.call_null(t_), DMX_E_NULL_PTR);
		EXPECT_EQ(zo_sim_total_calls(), calls);
	}
	EXPECT_EQ(zo_sim_stat_event_count(), 0u);
	EXPECT_EQ(info(t_.hKey).abKeySet[ZO_SIM_PARITY_EVEN], 0u);
}

TEST_F(DescrApi, DriverRefusalIsPassedOnAndLeavesOutputsUntouched)
{
	const s32 kStatus = static_cast<s32>(0x80990042);
	for (const Entry &e : all_entries()) {
		if (!e.drv)
			continue;
		SCOPED_TRACE(e.name);
		const u32 drv_calls = zo_sim_call_count(e.drv);
		const u32 ev_before = zo_sim_stat_event_count();
		zo_sim_fail_next(e.drv, 1, kStatus);
		Outs o;
		EXPECT_EQ(e.call(t_, o), kStatus) << "the driver's status, unchanged";
		EXPECT_TRUE(o.untouched());
		EXPECT_EQ(zo_sim_call_count(e.drv), drv_calls + 1);
		// The even key raises its event whether or not the driver took the key.
		EXPECT_EQ(zo_sim_stat_event_count(), ev_before + (e.even_key ? 1u : 0u));
	}
	EXPECT_EQ(zo_sim_descr_live(), 1u) << "no refused create made a descrambler";
	const ZoSimDescrInfo i = info(t_.hKey);
	EXPECT_EQ(i.abKeySet[0] + i.abKeySet[1] + i.abIvSet[0] + i.abIvSet[1], 0u);
}

TEST_F(DescrApi, EvenKeyRaisesExactlyOneEventOtherKeysNone)
{
	struct Case {
		const char *what;
		std::function<s32(u32)> set;
		bool even;
	};
	const Case cases[] = {
		{ "mpi even", [](u32 h) { return ZO_MPI_DMX_SetDescramblerEvenKey(h, kKey); },
		  true },
		{ "unf even", [](u32 h) { return ZO_UNF_DMX_SetDescramblerEvenKey(h, kKey); },
		  true },
		{ "odd", [](u32 h) { return ZO_UNF_DMX_SetDescramblerOddKey(h, kKey); }, false },
		{ "even iv", [](u32 h) { return ZO_UNF_DMX_SetDescramblerEvenIVKey(h, kKey); },
		  false },
		{ "odd iv", [](u32 h) { return ZO_UNF_DMX_SetDescramblerOddIVKey(h, kKey); },
		  false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (u32 handle : { t_.hKey, 0xFFFFFFF0u }) {
			SCOPED_TRACE(handle);
			const std::vector<std::pair<u32, u32>> before = events();
			const s32 st = c.set(handle);
			if (handle == t_.hKey) {
				EXPECT_EQ(st, 0);
			} else {
				EXPECT_EQ(st, ZO_SIM_E_BAD_HANDLE)
				        << "the driver judges the handle";
			}
			std::vector<std::pair<u32, u32>> after = events();
			ASSERT_EQ(after.size(), before.size() + (c.even ? 1u : 0u));
			if (c.even) {
				EXPECT_EQ(after.back(), std::make_pair(kEvenKeyEvent, 0u));
			}
		}
	}
}

TEST_F(DescrApi, EventFailureDoesNotChangeTheEvenKeyResult)
{
	zo_sim_fail_next("ZO_DRV_STAT_Event", 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_UNF_DMX_SetDescramblerEvenKey(t_.hKey, kKey), 0);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_STAT_Event"), 1u);
	EXPECT_EQ(info(t_.hKey).abKeySet[ZO_SIM_PARITY_EVEN], 1u);
}

TEST_F(DescrApi, KeysReachTheDriverAsAllSixteenBytes)
{
	ASSERT_EQ(ZO_MPI_DMX_SetDescramblerEvenKey(t_.hKey, kKey), 0);
	u8 odd[DMX_KEY_BYTES], iv_even[DMX_KEY_BYTES], iv_odd[DMX_KEY_BYTES];
	for (u32 k = 0; k < DMX_KEY_BYTES; k++) {
		odd[k] = static_cast<u8>(0xF0 - k);
		iv_even[k] = static_cast<u8>(0x30 + 3 * k);
		iv_odd[k] = static_cast<u8>(0x80 | k);
	}
	ASSERT_EQ(ZO_UNF_DMX_SetDescramblerOddKey(t_.hKey, odd), 0);
	ASSERT_EQ(ZO_UNF_DMX_SetDescramblerEvenIVKey(t_.hKey, iv_even), 0);
	ASSERT_EQ(ZO_MPI_DMX_SetDescramblerOddIVKey(t_.hKey, iv_odd), 0);
	const ZoSimDescrInfo i = info(t_.hKey);
	EXPECT_EQ(std::memcmp(i.au8Key[ZO_SIM_PARITY_EVEN], kKey, DMX_KEY_BYTES), 0);
	EXPECT_EQ(std::memcmp(i.au8Key[ZO_SIM_PARITY_ODD], odd, DMX_KEY_BYTES), 0);
	EXPECT_EQ(std::memcmp(i.au8Iv[ZO_SIM_PARITY_EVEN], iv_even, DMX_KEY_BYTES), 0);
	EXPECT_EQ(std::memcmp(i.au8Iv[ZO_SIM_PARITY_ODD], iv_odd, DMX_KEY_BYTES), 0);
	EXPECT_EQ(i.abKeySet[ZO_SIM_PARITY_EVEN] + i.abKeySet[ZO_SIM_PARITY_ODD], 2u);
	EXPECT_EQ(i.abIvSet[ZO_SIM_PARITY_EVEN] + i.abIvSet[ZO_SIM_PARITY_ODD], 2u);
}

TEST_F(DescrApi, CreateHandsTheDriverTheRightRecord)
{
	struct Case {
		const char *what;
		u32 dmx;
		std::function<s32(u32, u32 *)> create;
		DescramblerAttr expect;
	};
	const DescramblerAttr des = { 0, ZO_SIM_DESCR_DES_CBC, 0 };
	const DescramblerAttr odd_words = { 7, ZO_SIM_DESCR_CSA2, 9 };
	const Case cases[] = {
		{ "default",
		  1,
		  [](u32 d, u32 *h) { return ZO_UNF_DMX_CreateDescrambler(d, h); },
		  { 0, 0, 1 } },
		{ "ext", 1,
		  [&](u32 d, u32 *h) { return ZO_UNF_DMX_CreateDescramblerExt(d, &des, h); }, des },
		{ "mpi, words passed as they are", 2,
		  [&](u32 d, u32 *h) { return ZO_MPI_DMX_CreateDescrambler(d, &odd_words, h); },
		  odd_words },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u32 h = 0;
		ASSERT_EQ(c.create(c.dmx, &h), 0);
		made(h);
		EXPECT_NE(h, 0u);
		const ZoSimDescrInfo i = info(h);
		EXPECT_EQ(i.u32Kind, c.expect.u32Kind);
		EXPECT_EQ(i.u32DescrType, c.expect.u32DescrType);
		EXPECT_EQ(i.u32Flag, c.expect.u32Flag);
		EXPECT_EQ(i.u32DmxId, c.dmx);
	}
}

TEST_F(DescrApi, CreateOfUnknownTypeLeavesHandleAsItWas)
{
	const DescramblerAttr bad = { 0, 2, 0 }; // a type the driver does not know
	u32 h = kUntouched;
	EXPECT_EQ(ZO_UNF_DMX_CreateDescramblerExt(0, &bad, &h), ZO_SIM_E_INVALID);
	EXPECT_EQ(h, kUntouched);
	EXPECT_EQ(zo_sim_descr_live(), 1u);
}

TEST_F(DescrApi, KeyHandleOfAChannelFollowsAttachAndDetach)
{
	u32 h = kUntouched;
	EXPECT_EQ(ZO_UNF_DMX_GetDescramblerKeyHandle(t_.hChannel, &h), DMX_E_NO_KEY);
	EXPECT_EQ(h, kUntouched);

	ASSERT_EQ(ZO_UNF_DMX_AttachDescrambler(t_.hKey, t_.hChannel), 0);
	ZoSimDescrChannel dc;
	zo_sim_descr_channel(t_.hChannel, &dc);
	EXPECT_EQ(dc.hKey, t_.hKey);
	EXPECT_EQ(ZO_MPI_DMX_GetDescramblerKeyHandle(t_.hChannel, &h), 0);
	EXPECT_EQ(h, t_.hKey);

	ASSERT_EQ(ZO_MPI_DMX_DetachDescrambler(t_.hKey, t_.hChannel), 0);
	h = kUntouched;
	EXPECT_EQ(ZO_UNF_DMX_GetDescramblerKeyHandle(t_.hChannel, &h), DMX_E_NO_KEY);
	EXPECT_EQ(h, kUntouched);
}

TEST_F(DescrApi, HandlesAreJudgedByTheDriverOnly)
{
	// Attach, detach and destroy hand any value to the driver and pass its answer on.
	struct Case {
		const char *what;
		const char *drv;
		std::function<s32()> call;
	};
	const u32 bogus_key = 0x00000007u, bogus_chan = 0x12345678u;
	const Case cases[] = {
		{ "attach bad key", "ZO_DRV_DMX_AttachDescrambler",
		  [&] { return ZO_UNF_DMX_AttachDescrambler(bogus_key, t_.hChannel); } },
		{ "attach bad channel", "ZO_DRV_DMX_AttachDescrambler",
		  [&] { return ZO_MPI_DMX_AttachDescrambler(t_.hKey, bogus_chan); } },
		{ "detach bad key", "ZO_DRV_DMX_DetachDescrambler",
		  [&] { return ZO_MPI_DMX_DetachDescrambler(bogus_key, t_.hChannel); } },
		{ "destroy bad key", "ZO_DRV_DMX_DestroyDescrambler",
		  [&] { return ZO_UNF_DMX_DestroyDescrambler(bogus_key); } },
		{ "key handle of a bad channel", "ZO_DRV_DMX_GetDescramblerKeyHandle",
		  [&] {
		          u32 h = kUntouched;
		          const s32 st = ZO_UNF_DMX_GetDescramblerKeyHandle(bogus_chan, &h);
		          EXPECT_EQ(h, kUntouched);
		          return st;
		  } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const u32 calls = zo_sim_call_count(c.drv);
		EXPECT_EQ(c.call(), ZO_SIM_E_BAD_HANDLE);
		EXPECT_EQ(zo_sim_call_count(c.drv), calls + 1);
	}
	EXPECT_EQ(zo_sim_descr_live(), 1u);
}

TEST_F(DescrApi, AttributeQueryAndChangeAreNotSupported)
{
	u32 other = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateDescrambler(0, &other), 0);
	made(other);
	for (u32 h : { t_.hKey, other, 0u, 0xFFFFFFFFu }) {
		SCOPED_TRACE(h);
		const u32 calls = zo_sim_total_calls();
		DescramblerAttr a = { kUntouched, kUntouched, kUntouched };
		EXPECT_EQ(ZO_MPI_DMX_GetDescramblerAttr(h, &a), -1);
		EXPECT_EQ(ZO_UNF_DMX_GetDescramblerAttr(h, &a), -1);
		EXPECT_EQ(a.u32Kind, kUntouched) << "nothing written";
		EXPECT_EQ(a.u32DescrType, kUntouched);
		EXPECT_EQ(a.u32Flag, kUntouched);
		EXPECT_EQ(ZO_MPI_DMX_SetDescramblerAttr(h, &kAesEcb), -1);
		EXPECT_EQ(ZO_UNF_DMX_SetDescramblerAttr(h, &kAesEcb), -1);
		EXPECT_EQ(zo_sim_total_calls(), calls) << "no driver call";
	}
	EXPECT_EQ(info(t_.hKey).u32DescrType, ZO_SIM_DESCR_AES_ECB) << "the change changed nothing";
}

TEST_F(DescrApi, FreeKeyCountFollowsCreateAndDestroy)
{
	DmxCapability cap;
	zo_sim_default_capability(&cap);
	u32 n = kUntouched;
	ASSERT_EQ(ZO_MPI_DMX_GetFreeDescramblerKeyCount(0, &n), 0);
	EXPECT_EQ(n, cap.u32KeyNum - 1) << "the fixture's descrambler";
	u32 h = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateDescrambler(0, &h), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetFreeDescramblerKeyCount(0, &n), 0);
	EXPECT_EQ(n, cap.u32KeyNum - 2);
	ASSERT_EQ(ZO_UNF_DMX_GetFreeDescramblerKeyCount(1, &n), 0);
	EXPECT_EQ(n, cap.u32KeyNum) << "demux 1 untouched";
	ASSERT_EQ(ZO_MPI_DMX_DestroyDescrambler(h), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetFreeDescramblerKeyCount(0, &n), 0);
	EXPECT_EQ(n, cap.u32KeyNum - 1);
	EXPECT_EQ(ZO_UNF_DMX_DestroyDescrambler(h), ZO_SIM_E_BAD_HANDLE) << "a stale handle";
}

} // namespace
