// Key slots across a restart of the filter service: the driver's descramblers go with
// the shutdown, the slots outlive it. After ZO_FILTER_DeInit and ZO_FILTER_Init a slot
// descrambles its PIDs again with its own cipher at the next control word, without the
// consumer adding them anew; a slot whose descrambler cannot be made again says so at
// the call that finds it, and the next call makes it.
#include "descr_harness.h"
#include "flt_harness.h"
#include "sim_ext_util.h"

#include <functional>

namespace
{

using zotest::Bytes;

constexpr u32 kSlot = 9;
constexpr u16 kPid = 0x0123;
constexpr s32 kFilterId = 5;
constexpr size_t kPesPerRound = 6;
constexpr s32 kInj = ZO_SIM_E_INJECTED;

struct CipherCase {
	const char *name;
	u32 type; // the cipher the sim gives the slot's descrambler
	std::function<void()> prepare;
};
void PrintTo(const CipherCase &c, std::ostream *os)
{
	*os << c.name;
}

const CipherCase kCiphers[] = {
	{ "Csa2", ZO_SIM_DESCR_CSA2, [] { ASSERT_EQ(zoka_descr_attach_pid(kSlot, kPid), 0); } },
	// The mode first, then the PID: the addition records type 0 in the slot, while its
	// descrambler stays AES, and so it must stay after a restart.
	{ "Aes128CbcModeThenPid", ZO_SIM_DESCR_AES_CBC,
	  [] {
	          ASSERT_EQ(zoka_descr_set_mode(kSlot, 2, 1), 0);
	          ASSERT_EQ(zoka_descr_attach_pid(kSlot, kPid), 0);
	  } },
	{ "DesEcbBySlotForm", ZO_SIM_DESCR_DES_ECB,
	  [] { ASSERT_EQ(zoka_descr_attach_pid(256 + kSlot, kPid), 0); } },
};

ca_descr_t round_cw(size_t round)
{
	ca_descr_t r;
	std::memset(&r, 0, sizeof(r));
	r.index = kSlot;
	r.parity = static_cast<u32>(round % 2);
	for (size_t k = 0; k < sizeof(r.cw); k++)
		r.cw[k] = static_cast<u8>(0x31 * (round + 1) + k * 0x17);
	return r;
}

// The filter service up with demux 0 on RAM port 128; the slots as after loading. The
// test restarts the service itself.
class DescrRestart : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		zo_sim_reset();
		descr::fresh_slots();
		zo_klog_clear();
		flt::rec().clear();
		start();
	}
	void TearDown() override
	{
		zoka_demux_init(nullptr);
		EXPECT_EQ(ZO_FILTER_DeInit(), 0);
		EXPECT_EQ(flt::live().u32Descramblers, 0u) << "a slot's descrambler outlived "
		                                              "the shutdown";
		zo_sim_reset();
	}
	void start()
	{
		ASSERT_EQ(ZO_FILTER_Init(), 0);
		ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
		zoka_demux_init(flt::user_cb);
	}
	void restart()
	{
		zoka_demux_init(nullptr);
		ASSERT_EQ(ZO_FILTER_DeInit(), 0);
		start();
	}
	// PES packets of varied sizes on kPid, scrambled with the round's control word in
	// its parity: `clear` gets the clear PES, the stream ends with the start of one
	// more PES, so that the last of them is complete.
	Bytes scrambled_round(size_t round, u32 type, Bytes &clear)
	{
		const ca_descr_t cw = round_cw(round);
		const simext::Key16 key = simext::key_from(Bytes(cw.cw, cw.cw + sizeof(cw.cw)));
		Bytes ts;
		clear.clear();
		for (size_t i = 0; i <= kPesPerRound; i++) {
			Bytes payload(150 + 613 * i + 41 * round);
			for (size_t k = 0; k < payload.size(); k++)
				payload[k] = static_cast<u8>(k * 7 + i * 13 + round);
			const Bytes pes = zotest::make_pes(0xE0, payload, 90000 * (i + 1));
			if (i < kPesPerRound)
				clear.insert(clear.end(), pes.begin(), pes.end());
			Bytes pkts = zotest::packetize_pes(kPid, pes, cc_);
			for (size_t off = 0; off < pkts.size(); off += zotest::kTsPacket)
				simext::scramble_packet(&pkts[off], type, cw.parity, key);
			ts.insert(ts.end(), pkts.begin(), pkts.end());
		}
		return ts;
	}
	// One round: a PES filter on kPid, `load` hands in the control word, the scrambled
	// stream goes in; the PES delivered are the clear ones.
	void expect_clear_round(size_t round, u32 type, const std::function<void()> &load)
	{
		SCOPED_TRACE("round " + std::to_string(round));
		flt::rec().clear();
		PesFilterReq req;
		std::memset(&req, 0, sizeof(req));
		req.s32Filterid = kFilterId;
		req.u16Pid = kPid;
		req.u32Enable = 1;
		req.u32PesType = 20;
		ASSERT_EQ(zoka_pes_filter_start(&req), 0);
		load();
		Bytes clear;
		const Bytes ts = scrambled_round(round, type, clear);
		ASSERT_TRUE(flt::feed(0, ts));
		// The PES delivered so far, back to back (the recorder's lock is held).
		const auto bytes_of = [](const std::vector<flt::Delivery> &log) {
			size_t n = 0;
			for (const flt::Delivery &d : log)
				if (d.id == kFilterId && d.kind == flt::kKindUser)
					n += d.data.size();
			return n;
		};
		EXPECT_TRUE(flt::rec().wait(
		        [&](const std::vector<flt::Delivery> &log) {
			        return bytes_of(log) >= clear.size();
		        },
		        10000))
		        << bytes_of(flt::rec().all()) << " of " << clear.size()
		        << " bytes of PES arrived";
		Bytes all;
		for (const Bytes &b : flt::rec().data_of(kFilterId, flt::kKindUser))
			all.insert(all.end(), b.begin(), b.end());
		ASSERT_GE(all.size(), clear.size());
		EXPECT_TRUE(std::equal(clear.begin(), clear.end(), all.begin()))
		        << "the PES are not the clear ones: "
		        << simext::difference(Bytes(all.begin(),
		                                    all.begin() + static_cast<long>(clear.size())),
		                              clear);
		EXPECT_EQ(zoka_pes_filter_stop(&req), 0);
	}
	void expect_clear_round(size_t round, u32 type)
	{
		expect_clear_round(round, type, [round] {
			const ca_descr_t cw = round_cw(round);
			ASSERT_EQ(zoka_descr_set_cw(&cw), 0);
		});
	}
	u8 cc_ = 0;
};

class DescrRestartCipher : public DescrRestart, public ::testing::WithParamInterface<CipherCase>
{
};

TEST_P(DescrRestartCipher, SlotDescramblesAfterOneAndTwoRestarts)
{
	const CipherCase &c = GetParam();
	c.prepare();
	ASSERT_NE(descr::slot(kSlot).hKey, 0u);
	expect_clear_round(0, c.type);
	for (size_t round = 1; round <= 2; round++) {
		restart();
		EXPECT_EQ(descr::slot(kSlot).hKey, 0u)
		        << "a handle of the driver before the restart";
		expect_clear_round(round, c.type);
		EXPECT_EQ(descr::slot_pids(kSlot), std::vector<u32>{ kPid }) << "PIDs kept";
		EXPECT_EQ(flt::live().u32Descramblers, 1u) << "one descrambler for the slot";
	}
	EXPECT_EQ(zo_klog_find_sub("failed"), 0u);
	EXPECT_EQ(zo_klog_find_sub("not re-created"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cipher, DescrRestartCipher, ::testing::ValuesIn(kCiphers),
                         [](const ::testing::TestParamInfo<CipherCase> &i) {
	                         return std::string(i.param.name);
                         });

// The call that meets a refused re-creation logs it and loads nothing; the slot stays
// marked, and the next call makes the descrambler and loads its control word.
struct RefusalCase {
	const char *name;
	std::function<void()> meet;    // the first call after the restart, refused
	std::function<void()> recover; // loads round 1's control word
};
void PrintTo(const RefusalCase &c, std::ostream *os)
{
	*os << c.name;
}

const RefusalCase kRefusals[] = {
	{ "SetCw",
	  [] {
	          const ca_descr_t cw = round_cw(1);
	          ASSERT_EQ(zoka_descr_set_cw(&cw), 0);
	  },
	  [] { ASSERT_EQ(zoka_descr_set_cw_last(), 0); } },
	{ "SetCwLast", [] { ASSERT_EQ(zoka_descr_set_cw_last(), 0); },
	  [] {
	          const ca_descr_t cw = round_cw(1);
	          ASSERT_EQ(zoka_descr_set_cw(&cw), 0);
	  } },
	{ "AttachPid", [] { ASSERT_EQ(zoka_descr_attach_pid(kSlot, kPid + 1), 0); },
	  [] {
	          const ca_descr_t cw = round_cw(1);
	          ASSERT_EQ(zoka_descr_set_cw(&cw), 0);
	  } },
};

class DescrRestartRefused : public DescrRestart, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(DescrRestartRefused, RefusedRecreationIsLoggedAndRetried)
{
	const RefusalCase &c = GetParam();
	ASSERT_EQ(zoka_descr_attach_pid(kSlot, kPid), 0);
	expect_clear_round(0, ZO_SIM_DESCR_CSA2);
	restart();
	zo_klog_clear();

	zo_sim_fail_next("ZO_DRV_DMX_CreateDescrambler", 1, kInj);
	c.meet();
	const std::string msg =
	        descr::fmt("key slot %u: descrambler of type %u not re-created 0x%x\n", kSlot,
	                   DESCR_TYPE_DEFAULT, static_cast<u32>(kInj));
	EXPECT_EQ(zo_klog_find(msg.c_str(), ZO_KLOG_DEFAULT), 1u) << msg;
	EXPECT_EQ(descr::slot(kSlot).hKey, 0u);
	EXPECT_EQ(flt::live().u32Descramblers, 0u);
	expect_clear_round(1, ZO_SIM_DESCR_CSA2, c.recover);
	EXPECT_EQ(zo_klog_find_sub("not re-created"), 1u) << "the next call made it";
}

INSTANTIATE_TEST_SUITE_P(Call, DescrRestartRefused, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) {
	                         return std::string(i.param.name);
                         });

// A descrambler whose destroy the driver refused, and refused again at the shutdown, is
// not tried again after the restart: its handle may by then name the slot's new one.
TEST_F(DescrRestart, RefusedDestroyBeforeARestartSparesTheNewDescrambler)
{
	ASSERT_EQ(zoka_descr_attach_pid(kSlot, kPid), 0);
	zo_sim_fail_next("ZO_DRV_DMX_DestroyDescrambler", 2, kInj);
	ASSERT_EQ(zoka_descr_attach_pid(-1, kPid), 0); // refused: kept to be destroyed later
	EXPECT_EQ(zo_klog_find_sub("retried later"), 1u);
	restart();
	EXPECT_EQ(zo_klog_find_sub("refused at shutdown"), 1u);

	ASSERT_EQ(zoka_descr_attach_pid(kSlot, kPid), 0);
	expect_clear_round(0, ZO_SIM_DESCR_CSA2);
	expect_clear_round(1, ZO_SIM_DESCR_CSA2);
}

} // namespace
