// The key-slot service's rules as one table: where the channels of a PID are looked up,
// when a channel is attached, moved or left alone, which type a slot records and when
// its descrambler is made again, removal, the key record, and the messages of each.
#include "descr_harness.h"

#include <climits>
#include <functional>
#include <map>
#include <ostream>

using namespace descr;

namespace
{

// Driver calls the service makes; each case states how many of each its actions make.
const char *const kCalls[] = {
	"ZO_DRV_DMX_CreateDescrambler",       "ZO_DRV_DMX_DestroyDescrambler",
	"ZO_DRV_DMX_AttachDescrambler",       "ZO_DRV_DMX_DetachDescrambler",
	"ZO_DRV_DMX_GetDescramblerKeyHandle", "ZO_DRV_DMX_GetChannelHandles",
	"ZO_DRV_DMX_SetDescramblerEvenKey",   "ZO_DRV_DMX_SetDescramblerOddKey",
};

// A snapshot of the sim's running totals; the test subtracts two of them. A key is made for each
// name in kCalls, also at 0, so the later at() finds them all.
std::map<std::string, u32> call_counts()
{
	std::map<std::string, u32> m;
	for (const char *f : kCalls)
		m[f] = zo_sim_call_count(f);
	return m;
}

// Carries handles from setup and act to logs and check. Reading a name that was never stored
// yields 0, which looks just like "no descrambler", so the names must match exactly between the
// steps.
struct Env {
	std::map<std::string, u32> h; // channels and descramblers by name
};

// Also the indexes of the sim's abKeySet and au8Key.
constexpr u32 kEven = 0, kOdd = 1;

// The answer 0 proves little: a word for a slot without a key is dropped and still answered 0.
// Whether it was loaded shows in the driver calls and the log.
void set_cw(u32 index, u32 parity, std::initializer_list<u8> cw = { 1, 2, 3, 4, 5, 6, 7, 8 })
{
	const ca_descr_t r = cw_req(index, parity, cw);
	EXPECT_EQ(zoka_descr_set_cw(&r), 0);
}

// Index n from 0 to 15 lists the PID in slot n, 256 + n does so and records type 5, and -1 removes
// the PID from the slots that list it.
void add(s32 index, u32 pid)
{
	EXPECT_EQ(zoka_descr_attach_pid(index, pid), 0);
}

void mode(s32 index, s32 algo, s32 cipher_mode)
{
	EXPECT_EQ(zoka_descr_set_mode(index, algo, cipher_mode), 0);
}

// One row of the table, run as setup, act, logs, check with the same Env. What a row needs
// beforehand belongs in setup, because calls made in act must all be accounted for in calls.
struct RuleCase {
	std::string name;
	std::function<void(Env &)> setup; // not counted, not logged
	std::function<void(Env &)> act;
	std::map<std::string, u32> calls; // driver calls of act; those not named: none
	// A function and not a list, since the messages contain handles that exist only once act has
	// run.
	std::function<std::vector<std::string>(Env &)> logs; // messages of act, in order
	std::function<void(Env &)> check;
};
void PrintTo(const RuleCase &c, std::ostream *os)
{
	*os << c.name;
}

const auto kNone = [](Env &) {};
const auto kNoLogs = [](Env &) { return std::vector<std::string>(); };

// The arguments are printed in hex without a prefix, so PID 0x100 appears as "pid 100"; the final
// 0 is the result of a successful attach.
std::string attach_msg(u32 pid, u32 hKey)
{
	return fmt("pid %x attach to key %x ret %x\r\n", pid, hKey, 0);
}

std::string mode_msg(s32 index, s32 algo, s32 cm, u32 hKey, u32 type)
{
	char buf[128];
	std::snprintf(buf, sizeof(buf), "set index %d algo %d cipher_mode %d [0x%x  0x%x]\n", index,
	              algo, cm, hKey, type);
	return buf;
}

// Runs while the parameterized tests are being registered, before any SetUp. The rows may
// therefore only hold lambdas that touch the sim later, never call it here.
std::vector<RuleCase> rule_cases()
{
	std::vector<RuleCase> v = {
		{ "LookupAsksDemux0AndStopsThere",
		  [](Env &e) {
		          // Two channels of the PID on demux 0 and one on demux 1. As demux 0 has a match,
		          // one lookup is made, both of its channels are attached and a1 keeps no key.
		          e.h["a0"] = make_channel(0, 0x100);
		          e.h["b0"] = make_channel(0, 0x100);
		          e.h["a1"] = make_channel(1, 0x100);
		  },
		  [](Env &) {
		          add(2, 0x100);
		          set_cw(2, kEven);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 },
		    { "ZO_DRV_DMX_GetChannelHandles", 1 },
		    { "ZO_DRV_DMX_GetDescramblerKeyHandle", 2 },
		    { "ZO_DRV_DMX_AttachDescrambler", 2 },
		    { "ZO_DRV_DMX_SetDescramblerEvenKey", 1 } },
		  [](Env &) {
		          return std::vector<std::string>{ attach_msg(0x100, slot(2).hKey),
			                                   attach_msg(0x100, slot(2).hKey) };
		  },
		  [](Env &e) {
		          ASSERT_NE(slot(2).hKey, 0u);
		          EXPECT_EQ(key_of(e.h["a0"]), slot(2).hKey);
		          EXPECT_EQ(key_of(e.h["b0"]), slot(2).hKey);
		          EXPECT_EQ(key_of(e.h["a1"]), 0u);
		  } },
		{ "LookupFallsBackToDemux1",
		  [](Env &e) { e.h["a1"] = make_channel(1, 0x101); },
		  [](Env &) {
		          // Demux 0 has no channel of this PID, so a second lookup goes to demux 1; hence
		          // two GetChannelHandles calls.
		          add(3, 0x101);
		          set_cw(3, kOdd);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 },
		    { "ZO_DRV_DMX_GetChannelHandles", 2 },
		    { "ZO_DRV_DMX_GetDescramblerKeyHandle", 1 },
		    { "ZO_DRV_DMX_AttachDescrambler", 1 },
		    { "ZO_DRV_DMX_SetDescramblerOddKey", 1 } },
		  [](Env &) { return std::vector<std::string>{ attach_msg(0x101, slot(3).hKey) }; },
		  [](Env &e) { EXPECT_EQ(key_of(e.h["a1"]), slot(3).hKey); } },
		{ "NoChannelOnEitherDemuxStillLoadsTheKey",
		  kNone,
		  [](Env &) {
		          // Both lookups come back empty, yet the control word is loaded, ready for a
		          // channel that appears later.
		          add(4, 0x102);
		          set_cw(4, kEven);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 },
		    { "ZO_DRV_DMX_GetChannelHandles", 2 },
		    { "ZO_DRV_DMX_SetDescramblerEvenKey", 1 } },
		  kNoLogs,
		  [](Env &) { EXPECT_EQ(key_info(slot(4).hKey).abKeySet[kEven], 1u); } },
		{ "ChannelOfAnotherKeyIsMoved",
		  [](Env &e) {
		          // The channel starts out on a descrambler the service knows nothing of. It must
		          // be detached from that one before it is attached to the slot's, and the message
		          // then says "reattach".
		          e.h["c0"] = make_channel(0, 0x103);
		          u32 hOther = 0;
		          ASSERT_EQ(ZO_UNF_DMX_CreateDescrambler(0, &hOther), 0);
		          ASSERT_EQ(ZO_UNF_DMX_AttachDescrambler(hOther, e.h["c0"]), 0);
		          e.h["other"] = hOther;
		  },
		  [](Env &) {
		          add(5, 0x103);
		          set_cw(5, kEven);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 },
		    { "ZO_DRV_DMX_GetChannelHandles", 1 },
		    { "ZO_DRV_DMX_GetDescramblerKeyHandle", 1 },
		    { "ZO_DRV_DMX_DetachDescrambler", 1 },
		    { "ZO_DRV_DMX_AttachDescrambler", 1 },
		    { "ZO_DRV_DMX_SetDescramblerEvenKey", 1 } },
		  [](Env &) {
		          return std::vector<std::string>{ fmt(
			          "pid %x reattach to key %x ret %x\r\n", 0x103, slot(5).hKey, 0) };
		  },
		  [](Env &e) {
		          EXPECT_EQ(key_of(e.h["c0"]), slot(5).hKey);
		          EXPECT_EQ(key_info(e.h["other"]).u32Channels, 0u);
		  } },
		{ "ChannelAlreadyOnTheSlotsKeyCausesNoCall",
		  [](Env &e) {
		          e.h["c0"] = make_channel(0, 0x104);
		          add(6, 0x104);
		          set_cw(6, kEven);
		  },
		  [](Env &) { set_cw(6, kOdd); },
		  { { "ZO_DRV_DMX_GetChannelHandles", 1 },
		    { "ZO_DRV_DMX_GetDescramblerKeyHandle", 1 },
		    { "ZO_DRV_DMX_SetDescramblerOddKey", 1 } },
		  kNoLogs,
		  [](Env &e) { EXPECT_EQ(key_of(e.h["c0"]), slot(6).hKey); } },
		{ "SlotNumber256PlusNRecordsType5WithoutRecreating",
		  kNone,
		  [](Env &e) {
		          // Mode 1, 1 makes a descrambler of type 6. The addition as 256 + 7 then changes
		          // only the recorded type, to 5. Mode 1, 0 asks for type 5, finds it recorded and
		          // does nothing, so from here the slot says 5 while its descrambler is still of
		          // type 6.
		          mode(7, 1, 1);
		          e.h["made"] = slot(7).hKey;
		          add(256 + 7, 0x105);
		          mode(7, 1, 0);
		  },
		  // The destroy is called with the fresh slot's handle 0.
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 }, { "ZO_DRV_DMX_DestroyDescrambler", 1 } },
		  [](Env &e) {
		          return std::vector<std::string>{ mode_msg(7, 1, 1, e.h["made"], 6) };
		  },
		  [](Env &e) {
		          EXPECT_EQ(slot(7).hKey, e.h["made"]);
		          EXPECT_EQ(slot(7).u32DescrType, 5u);
		          EXPECT_EQ(key_info(slot(7).hKey).u32DescrType, 6u);
		          EXPECT_EQ(slot_pids(7), std::vector<u32>{ 0x105 });
		  } },
		{ "SlotNumberNAfterType6RecordsType0AndTheSameModeRecreates",
		  kNone,
		  [](Env &e) {
		          // The reverse of the case above: the addition by plain number records type 0, so
		          // repeating the same mode sees 6 against 0 and makes the descrambler again. Of
		          // the two destroys, the first is for the fresh slot's handle 0 and the second
		          // for the real one.
		          mode(8, 1, 1);
		          e.h["first"] = slot(8).hKey;
		          add(8, 0x106);
		          EXPECT_EQ(slot(8).u32DescrType, 0u);
		          mode(8, 1, 1);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 2 }, { "ZO_DRV_DMX_DestroyDescrambler", 2 } },
		  [](Env &e) {
		          // The first message needs the saved handle, because the slot holds the second
		          // one by now.
		          return std::vector<std::string>{ mode_msg(8, 1, 1, e.h["first"], 6),
			                                   mode_msg(8, 1, 1, slot(8).hKey, 6) };
		  },
		  [](Env &e) {
		          EXPECT_FALSE(key_alive(e.h["first"]));
		          EXPECT_NE(slot(8).hKey, e.h["first"]);
		          EXPECT_EQ(key_info(slot(8).hKey).u32DescrType, 6u);
		          EXPECT_EQ(slot(8).u32DescrType, 6u);
		          EXPECT_EQ(slot_pids(8), std::vector<u32>{ 0x106 });
		  } },
		{ "SetModeTwiceActsOnce",
		  kNone,
		  [](Env &) {
		          // The second call finds type 4 already recorded and returns without a call or a
		          // message.
		          mode(9, 2, 1);
		          mode(9, 2, 1);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 }, { "ZO_DRV_DMX_DestroyDescrambler", 1 } },
		  [](Env &) {
		          return std::vector<std::string>{ mode_msg(9, 2, 1, slot(9).hKey, 4) };
		  },
		  [](Env &) { EXPECT_EQ(key_info(slot(9).hKey).u32DescrType, 4u); } },
		{ "RemovalOfAPidTwoSlotsList",
		  [](Env &e) {
		          // PID 0x107 sits in entry 0 of slot 1 and in entry 1 of slot 11, between two
		          // others.
		          add(1, 0x107);
		          add(11, 0x108);
		          add(11, 0x107);
		          add(11, 0x109);
		          e.h["k1"] = slot(1).hKey;
		          e.h["k11"] = slot(11).hKey;
		  },
		  [](Env &) { add(-1, 0x107); },
		  { { "ZO_DRV_DMX_DestroyDescrambler", 2 } },
		  kNoLogs,
		  [](Env &e) {
		          EXPECT_FALSE(key_alive(e.h["k1"]));
		          EXPECT_FALSE(key_alive(e.h["k11"]));
		          EXPECT_EQ(slot(1).hKey, 0u);
		          EXPECT_EQ(slot(11).hKey, 0u);
		          EXPECT_EQ(slot(1).s32PidCount, 0);
		          EXPECT_EQ(slot(11).s32PidCount, 2);
		          EXPECT_EQ(slot_pids(1), std::vector<u32>{});
		          // The entries after the removed one are not moved up: 0x109 stays in entry 2,
		          // and the used bits tell which entries count.
		          EXPECT_EQ(slot_pids(11), (std::vector<u32>{ 0x108, 0x109 }));
		          EXPECT_EQ(slot(11).au32Pid[1], 0u); // emptied in place
		          EXPECT_EQ(slot(11).au32Pid[2], 0x109u);
		  } },
		{ "OnlyTheFirstEntryOfAPidIsRemovedAndTheNextAdditionCreates",
		  [](Env &) {
		          // The same PID takes two entries, 0 and 1; duplicates are not refused.
		          add(12, 0x10A);
		          add(12, 0x10A);
		  },
		  [](Env &) {
		          // Clears entry 0 and destroys the descrambler. The next addition fills the first
		          // free entry, again 0, and creates a descrambler because the slot has none. That
		          // is why 0x10B comes before the remaining 0x10A.
		          add(-1, 0x10A);
		          add(12, 0x10B);
		  },
		  { { "ZO_DRV_DMX_DestroyDescrambler", 1 }, { "ZO_DRV_DMX_CreateDescrambler", 1 } },
		  kNoLogs,
		  [](Env &) {
		          EXPECT_NE(slot(12).hKey, 0u);
		          EXPECT_EQ(slot_pids(12), (std::vector<u32>{ 0x10B, 0x10A }));
		  } },
		{ "KeyRecordHasZerosInBytes8To15",
		  [](Env &) { add(12, 0x10C); },
		  [](Env &) {
		          set_cw(12, kEven, { 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18 });
		          // Parity 7 loads the odd key: a non-zero parity other than 1 counts as odd as
		          // well. No channel has this PID, so both words make two lookups, four in all.
		          set_cw(12, 7, { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 });
		  },
		  { { "ZO_DRV_DMX_GetChannelHandles", 4 },
		    { "ZO_DRV_DMX_SetDescramblerEvenKey", 1 },
		    { "ZO_DRV_DMX_SetDescramblerOddKey", 1 } },
		  kNoLogs,
		  [](Env &) {
		          const ZoSimDescrInfo k = key_info(slot(12).hKey);
		          // Eight values are given and the language sets the other eight to 0, so
		          // comparing 16 bytes also checks the tail of the key.
		          const u8 even[16] = { 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18 };
		          const u8 odd[16] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
		          EXPECT_EQ(std::memcmp(k.au8Key[kEven], even, 16), 0);
		          EXPECT_EQ(std::memcmp(k.au8Key[kOdd], odd, 16), 0);
		          EXPECT_EQ(k.u32Kind, 0u);
		          EXPECT_EQ(k.u32Flag, 0u);
		          EXPECT_EQ(k.u32DmxId, 0u);
		  } },
		{ "NinthPidIsNotStored",
		  kNone,
		  [](Env &) {
		          // The PIDs 0x110 to 0x118. The ninth is dropped without a message and is still
		          // answered 0, so a caller cannot tell from the result. Only the first addition
		          // creates a descrambler.
		          for (u32 p = 0; p < 9; p++)
			          add(13, 0x110 + p);
		  },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 } },
		  kNoLogs,
		  [](Env &) {
		          EXPECT_EQ(slot(13).s32PidCount, 8);
		          EXPECT_EQ(slot_pids(13),
		                    (std::vector<u32>{ 0x110, 0x111, 0x112, 0x113, 0x114, 0x115,
		                                       0x116, 0x117 }));
		  } },
		{ "ControlWordForASlotWithoutKeyIsKeptAsTheLast",
		  kNone,
		  [](Env &) {
		          // No PID was added, so slot 14 has no descrambler. The word is dropped before
		          // any driver call, even the channel lookup, but it is remembered first, and the
		          // repeat runs into the same message.
		          set_cw(14, kOdd, { 9, 8, 7, 6, 5, 4, 3, 2 });
		          EXPECT_EQ(zoka_descr_set_cw_last(), 0);
		  },
		  {},
		  [](Env &) {
		          return std::vector<std::string>{ "no key with index 14\n",
			                                   "zoka_descr_set_cw_last\n",
			                                   "no key with index 14\n" };
		  },
		  [](Env &) {
		          const ca_descr_t want = cw_req(14, kOdd, { 9, 8, 7, 6, 5, 4, 3, 2 });
		          // Compares the whole structure, which works because cw_req clears it before
		          // filling in the fields.
		          EXPECT_EQ(std::memcmp(&lst_ca_descr, &want, sizeof(want)), 0);
		  } },
		{ "LastControlWordBeforeAnyIsSlot0EvenZeros",
		  [](Env &) { add(0, 0x10D); },
		  [](Env &) { EXPECT_EQ(zoka_descr_set_cw_last(), 0); },
		  { { "ZO_DRV_DMX_GetChannelHandles", 2 },
		    { "ZO_DRV_DMX_SetDescramblerEvenKey", 1 } },
		  [](Env &) { return std::vector<std::string>{ "zoka_descr_set_cw_last\n" }; },
		  [](Env &) {
		          // fresh_slots zeroes the remembered request, and that reads as index 0 and
		          // parity 0. A repeat before any real request therefore loads the even key of
		          // slot 0.
		          const ZoSimDescrInfo k = key_info(slot(0).hKey);
		          EXPECT_EQ(k.abKeySet[kEven], 1u);
		          EXPECT_EQ(k.abKeySet[kOdd], 0u);
		          const u8 zeros[16] = {};
		          EXPECT_EQ(std::memcmp(k.au8Key[kEven], zeros, 16), 0);
		  } },
		{ "KeyRejectedByTheDriverIsLogged",
		  [](Env &) {
		          add(15, 0x10E);
		          // Arms one failure for each parity. The failing calls are still counted, and the
		          // service still answers 0, so the message is the only sign of the rejection.
		          zo_sim_fail_next("ZO_DRV_DMX_SetDescramblerEvenKey", 1,
		                           ZO_SIM_E_INJECTED);
		          zo_sim_fail_next("ZO_DRV_DMX_SetDescramblerOddKey", 1, ZO_SIM_E_INJECTED);
		  },
		  [](Env &) {
		          set_cw(15, kEven);
		          set_cw(15, kOdd);
		  },
		  { { "ZO_DRV_DMX_GetChannelHandles", 4 },
		    { "ZO_DRV_DMX_SetDescramblerEvenKey", 1 },
		    { "ZO_DRV_DMX_SetDescramblerOddKey", 1 } },
		  [](Env &) {
		          return std::vector<std::string>{
			          "ZO_UNF_DMX_SetDescramblerEvenKey failed\n",
			          "ZO_UNF_DMX_SetDescramblerOddKey failed\n"
		          };
		  },
		  kNone },
		{ "SlotNumber256PlusNOnAFreshSlotCreatesType5",
		  kNone,
		  [](Env &) { add(256 + 10, 0x10F); },
		  { { "ZO_DRV_DMX_CreateDescrambler", 1 } },
		  kNoLogs,
		  [](Env &) {
		          // 266 is 256 + 10. On a slot without a descrambler the type is recorded before
		          // the creation, so here slot and driver agree on 5.
		          EXPECT_EQ(slot(10).u32DescrType, 5u);
		          EXPECT_EQ(key_info(slot(10).hKey).u32DescrType, 5u);
		  } },
	};

	// Cipher modes on a fresh slot: the type each gives, and nothing at all for type 0.
	struct ModeRow {
		s32 algo, cm;
		u32 type;
	};
	// Algorithm 1 gives 6 or 5 and algorithm 2 gives 4 or 3, the first for any non-zero cipher
	// mode, -5 and 99 included, and the second for 0. The other algorithms give 0 whatever the
	// mode.
	const ModeRow modes[] = { { 1, 1, 6 },  { 1, -5, 6 }, { 1, 0, 5 }, { 2, 1, 4 },
		                  { 2, 99, 4 }, { 2, 0, 3 },  { 7, 0, 0 }, { 7, 1, 0 },
		                  { 0, 1, 0 },  { -1, 0, 0 }, { 3, 1, 0 } };
	for (const ModeRow &m : modes) {
		// Plain copies for the lambdas to capture by value; modes is gone by the time they run.
		const s32 algo = m.algo, cm = m.cm;
		const u32 type = m.type;
		std::string name = "Mode" + std::to_string(algo) + "_" + std::to_string(cm) +
		                   "GivesType" + std::to_string(type);
		// Test names may hold only letters, digits and underscores, so a minus becomes 'm':
		// algorithm 1 with mode -5 is named Mode1_m5GivesType6.
		for (char &c : name)
			if (c == '-')
				c = 'm';
		// Starts as the row for type 0. A fresh slot already records 0, so the mode counts as
		// unchanged and neither a call nor a message is due.
		RuleCase rc{ name, kNone, [=](Env &) { mode(3, algo, cm); }, {}, kNoLogs, nullptr };
		if (type != 0) {
			// The destroy is expected although nothing existed: it is made with the fresh slot's
			// handle 0.
			rc.calls = { { "ZO_DRV_DMX_CreateDescrambler", 1 },
				     { "ZO_DRV_DMX_DestroyDescrambler", 1 } };
			rc.logs = [=](Env &) {
				return std::vector<std::string>{ mode_msg(3, algo, cm, slot(3).hKey,
					                                  type) };
			};
		}
		rc.check = [=](Env &) {
			EXPECT_EQ(slot(3).u32DescrType, type);
			if (type == 0) {
				EXPECT_EQ(slot(3).hKey, 0u);
				return;
			}
			const ZoSimDescrInfo k = key_info(slot(3).hKey);
			EXPECT_EQ(k.u32DescrType, type);
			EXPECT_EQ(k.u32Kind, 0u);
			EXPECT_EQ(k.u32Flag, 0u);
			EXPECT_EQ(k.u32DmxId, 0u);
		};
		v.push_back(rc);
	}
	return v;
}

class Rules : public DescrTest, public ::testing::WithParamInterface<RuleCase>
{
};

// The order matters: the log is cleared and the counts are taken after setup, so that what setup
// did stays out, and the second snapshot comes before check, whose own sim queries are not part of
// the rule.
TEST_P(Rules, CallsMessagesAndSlots)
{
	const RuleCase &c = GetParam();
	Env env;
	c.setup(env);
	zo_klog_clear();
	const auto before = call_counts();
	c.act(env);
	const auto after = call_counts();
	for (const char *f : kCalls) {
		const auto it = c.calls.find(f);
		// A call that the row does not name must not have happened, so an extra driver call fails
		// the row too.
		EXPECT_EQ(after.at(f) - before.at(f), it == c.calls.end() ? 0u : it->second) << f;
	}
	EXPECT_EQ(log_lines(), c.logs(env));
	// Calling an empty std::function would throw.
	if (c.check)
		c.check(env);
}

INSTANTIATE_TEST_SUITE_P(Table, Rules, ::testing::ValuesIn(rule_cases()),
                         [](const auto &i) { return i.param.name; });

// Slot numbers outside the table, control-word requests for one, and a null request:
// one line each, 0, no driver call, and the table and the last request unchanged.
TEST_F(DescrTest, BadSlotNumbersAndNullRequestStayOutsideTheTable)
{
	add(0, 0x20);
	add(15, 0x21);
	// Leaves a valid request remembered, so that a bad one overwriting it would be noticed; it
	// also makes the first of the two odd-key calls counted at the end.
	set_cw(15, kOdd, { 1, 1, 2, 3, 5, 8, 13, 21 });
	zo_klog_clear();

	DescrSlot table[DESCR_SLOT_NUM];
	std::memcpy(table, zoka_descr_info, sizeof(table));
	u8 used[DESCR_SLOT_NUM];
	std::memcpy(used, g_au8DescrPidUsed, sizeof(used));
	const ca_descr_t last = lst_ca_descr;
	// The total over all driver calls, not just those in kCalls.
	const u32 calls = zo_sim_total_calls();

	struct BadCase {
		std::function<s32()> call;
		const char *msg;
	};
	// Captured by reference in the table below, so they must outlive the loop that calls it.
	const ca_descr_t r16 = cw_req(16, kEven, { 1 }), rMax = cw_req(0xFFFFFFFFu, kOdd, { 2 });
	// The limits differ by function. An addition takes 0 to 15, 256 to 271 and -1, so 272 is the
	// first past the second range. Setting a mode takes 0 to 15 alone and refuses -1 and 256. PID
	// 0x20 is listed in slot 0, so a negative index mistaken for a removal would change the table.
	// The control word's index is unsigned and is printed as such.
	const BadCase cases[] = {
		{ [] { return zoka_descr_attach_pid(16, 0x30); },
		  "zoka_descr_attach_pid: invalid index 16\n" },
		{ [] { return zoka_descr_attach_pid(255, 0x30); },
		  "zoka_descr_attach_pid: invalid index 255\n" },
		{ [] { return zoka_descr_attach_pid(272, 0x30); },
		  "zoka_descr_attach_pid: invalid index 272\n" },
		{ [] { return zoka_descr_attach_pid(-2, 0x20); },
		  "zoka_descr_attach_pid: invalid index -2\n" },
		{ [] { return zoka_descr_attach_pid(INT_MIN, 0x20); },
		  "zoka_descr_attach_pid: invalid index -2147483648\n" },
		{ [] { return zoka_descr_attach_pid(INT_MAX, 0x20); },
		  "zoka_descr_attach_pid: invalid index 2147483647\n" },
		{ [] { return zoka_descr_set_mode(16, 1, 1); },
		  "zoka_descr_set_mode: invalid index 16\n" },
		{ [] { return zoka_descr_set_mode(-1, 2, 0); },
		  "zoka_descr_set_mode: invalid index -1\n" },
		{ [] { return zoka_descr_set_mode(256, 2, 0); },
		  "zoka_descr_set_mode: invalid index 256\n" },
		{ [&] { return zoka_descr_set_cw(&r16); },
		  "zoka_descr_set_cw: invalid index 16\n" },
		{ [&] { return zoka_descr_set_cw(&rMax); },
		  "zoka_descr_set_cw: invalid index 4294967295\n" },
		{ [] { return zoka_descr_set_cw(nullptr); }, "zoka_descr_set_cw: no request\n" },
	};
	for (const BadCase &c : cases) {
		zo_klog_clear();
		EXPECT_EQ(c.call(), 0) << c.msg;
		EXPECT_EQ(log_lines(), std::vector<std::string>{ c.msg });
	}
	// Taken before the repeat below, which does call the driver.
	EXPECT_EQ(zo_sim_total_calls(), calls);
	EXPECT_EQ(std::memcmp(table, zoka_descr_info, sizeof(table)), 0);
	EXPECT_EQ(std::memcmp(used, g_au8DescrPidUsed, sizeof(used)), 0);
	EXPECT_EQ(std::memcmp(&last, &lst_ca_descr, sizeof(last)), 0);

	// The last request is still the valid one: it loads slot 15's odd key again.
	zo_klog_clear();
	EXPECT_EQ(zoka_descr_set_cw_last(), 0);
	EXPECT_EQ(log_lines(), std::vector<std::string>{ "zoka_descr_set_cw_last\n" });
	// One from the preparation and one from the repeat; none of the refused requests got this far.
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_SetDescramblerOddKey"), 2u);
}

// A re-creation that fails leaves the slot without descrambler, never with the one just
// destroyed: control words are dropped with the message until a new one exists.
TEST_F(DescrTest, FailedRecreationLeavesTheSlotWithoutKey)
{
	const u32 hChannel = make_channel(0, 0x40);
	add(4, 0x40);
	// Type 4 against the recorded 0, so the descrambler made by the addition is replaced. hOld is
	// the replacement.
	mode(4, 2, 1);
	const u32 hOld = slot(4).hKey;
	ASSERT_NE(hOld, 0u);
	zo_klog_clear();

	// Armed only now, as the two creations above would have used it up.
	zo_sim_fail_next("ZO_DRV_DMX_CreateDescrambler", 1, ZO_SIM_E_NO_RESOURCE);
	mode(4, 1, 0);
	EXPECT_FALSE(key_alive(hOld));
	// The old one is destroyed before the new one is created, so a failure must also clear the
	// handle. The type is recorded as 5 all the same, and the mode message prints handle 0.
	EXPECT_EQ(slot(4).hKey, 0u);
	EXPECT_EQ(slot(4).u32DescrType, 5u);
	set_cw(4, kEven);
	EXPECT_EQ(log_lines(),
	          (std::vector<std::string>{ mode_msg(4, 1, 0, 0, 5), "no key with index 4\n" }));
	// Without a key the word is dropped before the channel is touched, so not even an attach is
	// tried.
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_SetDescramblerEvenKey"), 0u);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_AttachDescrambler"), 0u);

	// The next addition makes one (type 0 now), and the next control word reaches the
	// channel with it.
	add(4, 0x41);
	ASSERT_NE(slot(4).hKey, 0u);
	set_cw(4, kEven);
	// The channel has PID 0x40 from the first addition. That entry survived the failure, so the
	// next word attaches its channel to the new descrambler.
	EXPECT_EQ(key_of(hChannel), slot(4).hKey);
	EXPECT_EQ(key_info(slot(4).hKey).abKeySet[kEven], 1u);
}

// A failed creation at an addition leaves 0, and the PID is listed all the same.
TEST_F(DescrTest, FailedCreationAtAdditionLeavesNoKey)
{
	zo_sim_fail_next("ZO_DRV_DMX_CreateDescrambler", 1, ZO_SIM_E_NO_RESOURCE);
	add(6, 0x50);
	EXPECT_EQ(slot(6).hKey, 0u);
	EXPECT_EQ(slot_pids(6), std::vector<u32>{ 0x50 });
	zo_klog_clear();
	set_cw(6, kOdd);
	EXPECT_EQ(log_lines(), std::vector<std::string>{ "no key with index 6\n" });
	// The slot's handle is still 0, so this addition tries the creation again; the armed failure
	// was for one call.
	add(6, 0x51);
	EXPECT_NE(slot(6).hKey, 0u);
}

} // namespace
