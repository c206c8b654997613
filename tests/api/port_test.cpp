// TS ports in the module's port numbering, port attributes and counters, and TS buffers:
// creation with a mapping, grants translated into kernel addresses, destruction.
#include "api_test.h"

using namespace apitest;

namespace
{

// The handle of a TS buffer is this base plus the buffer's index, which is the position of its
// port within the port's kind: 130 is RAM port 2, so its handle is 0x000A0402.
constexpr u32 kTsBase = 0x000A0400u;

// Two tuner ports in each run, three RAM ports, one port of kind 3, two of kind 4.
class PortTest : public ApiTest
{
      protected:
	// The counts must reach the simulator before Init, since Init sizes the TS table from them.
	// cap_ stays available so that a test can change a count, close the API and open it again with
	// another layout.
	void SetUp() override
	{
		ApiTest::SetUp();
		zo_sim_default_capability(&cap_);
		cap_.u32TunerPortNumA = 2;
		cap_.u32TunerPortNumB = 2;
		cap_.u32PortKind3Num = 1;
		cap_.u32RamPortNum = 3;
		cap_.u32PortKind4Num = 2;
		zo_sim_set_capability(&cap_);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	}
	DmxCapability cap_ = {};
};

// One port number with the status that attaching it must give. kind and index are the driver's
// position and are compared only when status is 0.
struct PortRow {
	u32 number;
	s32 status;
	u32 kind;
	u32 index;
};

// The rows sit on both sides of the edges. Tuner positions run on across the two number blocks:
// with two ports in the first, 32 is position 2 + 0 = 2 and 33 is position 3. RAM port 130 is 130
// - 128 = 2, the last of three, so 131 is refused.
const PortRow kPortRows[] = {
	{ 0, 0, DMX_PORT_KIND_TUNER, 0 },     { 1, 0, DMX_PORT_KIND_TUNER, 1 },
	{ 2, DMX_E_BAD_ARG, 0, 0 },           { 15, DMX_E_BAD_ARG, 0, 0 },
	{ 16, DMX_E_BAD_ARG, 0, 0 },          { 31, DMX_E_BAD_ARG, 0, 0 },
	{ 32, 0, DMX_PORT_KIND_TUNER, 2 },    { 33, 0, DMX_PORT_KIND_TUNER, 3 },
	{ 34, DMX_E_BAD_ARG, 0, 0 },          { 47, DMX_E_BAD_ARG, 0, 0 },
	{ 48, DMX_E_BAD_ARG, 0, 0 },          { 127, DMX_E_BAD_ARG, 0, 0 },
	{ 128, 0, DMX_PORT_KIND_RAM, 0 },     { 130, 0, DMX_PORT_KIND_RAM, 2 },
	{ 131, DMX_E_BAD_ARG, 0, 0 },         { 143, DMX_E_BAD_ARG, 0, 0 },
	{ 144, DMX_E_BAD_ARG, 0, 0 },         { 159, DMX_E_BAD_ARG, 0, 0 },
	{ 160, 0, DMX_PORT_KIND_4, 0 },       { 161, 0, DMX_PORT_KIND_4, 1 },
	{ 162, DMX_E_BAD_ARG, 0, 0 },         { 167, DMX_E_BAD_ARG, 0, 0 },
	{ 168, DMX_E_BAD_ARG, 0, 0 },         { 223, DMX_E_BAD_ARG, 0, 0 },
	{ 224, 0, DMX_PORT_KIND_3, 0 },       { 225, DMX_E_BAD_ARG, 0, 0 },
	{ 0xFFFFFFFFu, DMX_E_BAD_ARG, 0, 0 },
};

} // namespace

// Number to driver kind and index (what the driver is told at attach) and back (what the
// module reports for the demux).
TEST_F(PortTest, NumberingBothDirections)
{
	for (const PortRow &r : kPortRows) {
		SCOPED_TRACE(r.number);
		// Created anew for each row, so its count is 0 for a refused number: the module rejects it
		// without asking the driver to attach.
		const Calls attach("ZO_DRV_DMX_AttachPort");
		ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, r.number), r.status);
		if (r.status != 0) {
			EXPECT_EQ(attach.n(), 0u);
			continue;
		}
		EXPECT_EQ(attach.n(), 1u);
		u32 kind = 99, index = 99;
		// Read from the driver itself and not through the API: two mistakes that cancel out in a
		// round trip would otherwise go unseen.
		ASSERT_EQ(ZO_DRV_DMX_GetPortId(0, &kind, &index), 0);
		EXPECT_EQ(kind, r.kind);
		EXPECT_EQ(index, r.index);
		u32 number = 0x5555;
		ASSERT_EQ(ZO_UNF_DMX_GetTSPortId(0, &number), 0);
		EXPECT_EQ(number, r.number);
	}

	// Driver positions attached directly, read back as port numbers.
	const struct {
		// Attached past the module on demux 1, these rows test the way back alone. Tuner position
		// 2 lies past the two ports of the first block, so it becomes 32 + (2 - 2) = 32, and
		// position 1 of kind 4 becomes 160 + 1 = 161.
		u32 kind, index, number;
	} back[] = {
		{ DMX_PORT_KIND_TUNER, 0, 0 },  { DMX_PORT_KIND_TUNER, 1, 1 },
		{ DMX_PORT_KIND_TUNER, 2, 32 }, { DMX_PORT_KIND_TUNER, 3, 33 },
		{ DMX_PORT_KIND_RAM, 0, 128 },  { DMX_PORT_KIND_RAM, 2, 130 },
		{ DMX_PORT_KIND_4, 1, 161 },    { DMX_PORT_KIND_3, 0, 224 },
	};
	for (const auto &b : back) {
		SCOPED_TRACE(b.number);
		ASSERT_EQ(ZO_DRV_DMX_AttachPort(1, b.kind, b.index), 0);
		u32 number = 0;
		ASSERT_EQ(ZO_MPI_DMX_GetTSPortId(1, &number), 0);
		EXPECT_EQ(number, b.number);
	}
}

TEST_F(PortTest, Kind3PortIsAcceptedWhateverTheCounts)
{
	ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	// With both counts at 0, port 224 still goes through while port 0 is refused: the count bounds
	// the first tuner block but not the kind 3 port.
	cap_.u32PortKind3Num = 0;
	cap_.u32TunerPortNumA = 0;
	zo_sim_set_capability(&cap_);
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	const Calls attach("ZO_DRV_DMX_AttachPort");
	const s32 st = ZO_UNF_DMX_AttachTSPort(0, 224);
	EXPECT_EQ(attach.n(), 1u) << "224 reaches the driver, which judges it";
	EXPECT_NE(st, DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_AttachTSPort(0, 0), DMX_E_BAD_ARG);
	EXPECT_EQ(attach.n(), 1u);
}

TEST_F(PortTest, PortStatusPaths)
{
	DmxPortAttr attr;
	std::memset(&attr, 0xAB, sizeof(attr));
	const DmxPortAttr untouched = attr;
	DmxPortPacketNum pn = { 7, 7 };
	u32 word = 0x5555;
	const char *tget = "ZO_DRV_DMX_TunerPortGetAttr";
	const char *rget = "ZO_DRV_DMX_RamPortGetAttr";
	const char *tset = "ZO_DRV_DMX_TunerPortSetAttr";
	const char *rset = "ZO_DRV_DMX_RamPortSetAttr";
	// Port 999 is as wrong as the null pointer passed with it; DMX_E_NULL_PTR shows that the
	// pointer is tested first. Ports of kinds 3 and 4 are valid numbers but have no attributes,
	// hence DMX_E_UNSUPPORTED and not DMX_E_BAD_ARG.
	run_cases({
	        { "get attr null before port test",
	          [] { return ZO_UNF_DMX_GetTSPortAttr(999, nullptr); }, DMX_E_NULL_PTR },
	        { "set attr null before port test",
	          [] { return ZO_UNF_DMX_SetTSPortAttr(999, nullptr); }, DMX_E_NULL_PTR },
	        { "get attr bad port", [&] { return ZO_UNF_DMX_GetTSPortAttr(16, &attr); },
	          DMX_E_BAD_ARG, tget, false },
	        { "get attr kind 3", [&] { return ZO_UNF_DMX_GetTSPortAttr(224, &attr); },
	          DMX_E_UNSUPPORTED, tget, false },
	        { "get attr kind 4", [&] { return ZO_UNF_DMX_GetTSPortAttr(160, &attr); },
	          DMX_E_UNSUPPORTED, rget, false },
	        { "set attr kind 3", [&] { return ZO_UNF_DMX_SetTSPortAttr(224, &attr); },
	          DMX_E_UNSUPPORTED, tset, false },
	        { "set attr kind 4", [&] { return ZO_UNF_DMX_SetTSPortAttr(161, &attr); },
	          DMX_E_UNSUPPORTED, rset, false },
	        { "packet count null", [] { return ZO_UNF_DMX_GetTSPortPacketNum(999, nullptr); },
	          DMX_E_NULL_PTR },
	        { "packet count bad port", [&] { return ZO_UNF_DMX_GetTSPortPacketNum(48, &pn); },
	          DMX_E_BAD_ARG, "ZO_DRV_DMX_TunerPortGetPacketNum", false },
	        { "port id null", [] { return ZO_UNF_DMX_GetTSPortId(0, nullptr); }, DMX_E_NULL_PTR,
	          "ZO_DRV_DMX_GetPortId", false },
	        { "port mode null", [] { return ZO_MPI_DMX_GetPortMode(0, nullptr); },
	          DMX_E_NULL_PTR },
	        { "attach bad port", [] { return ZO_UNF_DMX_AttachTSPort(0, 144); }, DMX_E_BAD_ARG,
	          "ZO_DRV_DMX_AttachPort", false },
	});
	EXPECT_EQ(std::memcmp(&attr, &untouched, sizeof(attr)), 0);
	EXPECT_EQ(pn.u32PacketNum, 7u);
	EXPECT_EQ(word, 0x5555u);

	// Driver refusals come back unchanged and leave the caller's records alone.
	const s32 odd = static_cast<s32>(0x80154444);
	struct Refusal {
		const char *func;
		std::function<s32()> call;
	};
	// Each row names the driver function that refuses and a call that must reach it; the ports are
	// picked for that, 33 and 32 for the tuner functions, 129 and 130 for the RAM ones. The
	// capability query appears twice because both directions of the numbering ask for the counts
	// afresh.
	const std::vector<Refusal> refusals = {
		{ tget, [&] { return ZO_UNF_DMX_GetTSPortAttr(33, &attr); } },
		{ rget, [&] { return ZO_UNF_DMX_GetTSPortAttr(129, &attr); } },
		{ "ZO_DRV_DMX_RamPortGetPacketNum",
		  [&] { return ZO_UNF_DMX_GetTSPortPacketNum(130, &pn); } },
		{ "ZO_DRV_DMX_TunerPortGetPacketNum",
		  [&] { return ZO_UNF_DMX_GetTSPortPacketNum(32, &pn); } },
		{ "ZO_DRV_DMX_GetPortId", [&] { return ZO_UNF_DMX_GetTSPortId(0, &word); } },
		{ "ZO_DRV_DMX_AttachPort", [] { return ZO_UNF_DMX_AttachTSPort(0, 128); } },
		{ "ZO_DRV_DMX_DetachPort", [] { return ZO_UNF_DMX_DetachTSPort(0); } },
		{ "ZO_DRV_DMX_GetCapability", [] { return ZO_UNF_DMX_AttachTSPort(0, 128); } },
		{ "ZO_DRV_DMX_GetCapability", [&] { return ZO_UNF_DMX_GetTSPortId(0, &word); } },
	};
	// Demux 0 needs a port, so that asking for its port and detaching it would succeed without the
	// fault; the refusal is then the only cause of failure.
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 1), 0);
	for (const Refusal &r : refusals) {
		SCOPED_TRACE(r.func);
		zo_sim_fail_next(r.func, 1, odd);
		EXPECT_EQ(r.call(), odd);
		zo_sim_clear_faults();
	}
	EXPECT_EQ(std::memcmp(&attr, &untouched, sizeof(attr)), 0);
	EXPECT_EQ(pn.u32PacketNum, 7u);
	EXPECT_EQ(pn.u32ExtraNum, 7u);
	EXPECT_EQ(word, 0x5555u);
}

TEST_F(PortTest, AttributesGoToTheDriverOfTheirKind)
{
	for (u32 port : { 1u, 33u, 129u }) {
		SCOPED_TRACE(port);
		DmxPortAttr set = {};
		set.enPortMode = 1;
		// The formula gives each port and slot its own value, for example 3300 to 3308 for port
		// 33, so values that land in another port's record are noticed.
		for (u32 i = 0; i < 9; i++)
			set.au32PortOption[i] = port * 100 + i;
		const bool ram = port >= 128;
		const Calls s(ram ? "ZO_DRV_DMX_RamPortSetAttr" : "ZO_DRV_DMX_TunerPortSetAttr");
		const Calls g(ram ? "ZO_DRV_DMX_RamPortGetAttr" : "ZO_DRV_DMX_TunerPortGetAttr");
		ASSERT_EQ(ZO_UNF_DMX_SetTSPortAttr(port, &set), 0);
		DmxPortAttr got;
		// The pattern differs from what was set, so that equality proves the whole record was
		// written.
		std::memset(&got, 0xCD, sizeof(got));
		ASSERT_EQ(ZO_UNF_DMX_GetTSPortAttr(port, &got), 0);
		EXPECT_EQ(std::memcmp(&got, &set, sizeof(got)), 0);
		EXPECT_EQ(s.n(), 1u);
		EXPECT_EQ(g.n(), 1u);
	}
	// Port 33 is driver tuner 3: its attributes are not those of tuner 1.
	DmxPortAttr a1 = {}, a3 = {};
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortAttr(1, &a1), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortAttr(33, &a3), 0);
	EXPECT_EQ(a1.au32PortOption[0], 100u);
	EXPECT_EQ(a3.au32PortOption[0], 3300u);

	// The port mode of a demux comes from the attributes of its port.
	u32 mode = 77;
	// The mode is 1 because the loop above set it for port 33. For port 224, which has no
	// attributes, and for a detached demux the call fails and mode keeps its 77.
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(2, 33), 0);
	EXPECT_EQ(ZO_MPI_DMX_GetPortMode(2, &mode), 0);
	EXPECT_EQ(mode, 1u);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(2, 224), 0);
	mode = 77;
	EXPECT_EQ(ZO_MPI_DMX_GetPortMode(2, &mode), DMX_E_UNSUPPORTED);
	EXPECT_EQ(mode, 77u);
	ASSERT_EQ(ZO_UNF_DMX_DetachTSPort(2), 0);
	EXPECT_NE(ZO_MPI_DMX_GetPortMode(2, &mode), 0) << "a detached demux has no port";
	EXPECT_EQ(mode, 77u);
}

TEST_F(PortTest, PacketCountsOfRamAndTunerPorts)
{
	const Bytes sample = zotest::load_sample();
	const u32 hts = open_ts_input();
	inject(hts, sample);
	// The marker in the extra count shows that the 0 is written and not just left there.
	DmxPortPacketNum pn = { 0xFFFF, 0xFFFF };
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(128, &pn), 0);
	EXPECT_EQ(pn.u32PacketNum, sample.size() / 188);
	EXPECT_EQ(pn.u32ExtraNum, 0u) << "a RAM port reports no extra count";

	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(1, 33), 0);
	// The simulator is fed by driver position, and position 3 is port 33 in the module's
	// numbering.
	ASSERT_EQ(zo_sim_tuner_feed(3, sample.data(), 188 * 10), 0);
	zo_sim_drain();
	const Calls tuner("ZO_DRV_DMX_TunerPortGetPacketNum");
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(33, &pn), 0);
	EXPECT_EQ(pn.u32PacketNum, 10u);
	// Ports of kinds 3 and 4 are counted like tuner ports.
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(224, &pn), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(161, &pn), 0);
	EXPECT_EQ(tuner.n(), 3u);
}

// ---- TS buffers ---------------------------------------------------------------------------

TEST_F(PortTest, TsBufferHandlesAndPorts)
{
	DmxTsBufAttr def = { 9, 9 };
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferDefaultAttr(&def), 0);
	EXPECT_EQ(def.u32TsBufOption, 0u);
	EXPECT_EQ(def.u32TsBufSize, 0x200000u);
	EXPECT_EQ(ZO_MPI_DMX_GetTSBufferDefaultAttr(nullptr), DMX_E_NULL_PTR);

	u32 h = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateTSBuffer(130, 0xC00000, &h), 0);
	EXPECT_EQ(h, 0x000A0402u);
	u32 port = 0;
	ASSERT_EQ(ZO_MPI_DMX_GetTSBufferPortId(h, &port), 0);
	EXPECT_EQ(port, 130u);
	u32 h2 = 0;
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferHandle(130, &h2), 0);
	EXPECT_EQ(h2, h);
	DmxTsBufStatus st = {};
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferStatus(h, &st), 0);
	EXPECT_EQ(st.u32BufSize, 0xC00000u);
	EXPECT_EQ(st.u32UsedSize, 0u);

	// Ports of kinds 3 and 4 name the buffer of the same index: 224 and 160 that of 128.
	const DmxTsBufAttr ext = { 0, 0x20000 };
	u32 h0 = 0;
	// The handle depends on the index alone. Port 224 has index 0 and yields kTsBase, port 160
	// finds the same buffer, and asked for its port the buffer names 128, the RAM port, not the
	// 224 it was created with.
	ASSERT_EQ(ZO_UNF_DMX_CreateTSBufferExt(224, &ext, &h0), 0);
	EXPECT_EQ(h0, kTsBase);
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferHandle(160, &h2), 0);
	EXPECT_EQ(h2, kTsBase);
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferPortId(h0, &port), 0);
	EXPECT_EQ(port, 128u);
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferStatus(h0, &st), 0);
	EXPECT_EQ(st.u32BufSize, 0x20000u);
	u32 h3 = 0x77;
	// The count of one is the refused creation that follows: for an index in the table the module
	// leaves it to the driver to say that it is taken. The tuner port further down is refused
	// earlier, so the count stays.
	const Calls create("ZO_DRV_DMX_CreateTSBuffer");
	EXPECT_NE(ZO_UNF_DMX_CreateTSBuffer(128, 0x20000, &h3), 0) << "index 0 is taken";
	EXPECT_EQ(create.n(), 1u);
	EXPECT_EQ(h3, 0x77u);

	// Tuner ports have no TS buffer.
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(1, 0x20000, &h3), DMX_E_UNSUPPORTED);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferHandle(1, &h3), DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferHandle(129, &h3), DMX_E_BAD_ARG) << "not in use";
	EXPECT_EQ(create.n(), 1u);
	EXPECT_EQ(h3, 0x77u);

	// After a destroy both directions refuse.
	ASSERT_EQ(ZO_UNF_DMX_DestroyTSBuffer(h), 0);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferHandle(130, &h2), DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferPortId(h, &port), DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_DestroyTSBuffer(h), DMX_E_BAD_ARG);
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32TsBuffers, 1u);
}

TEST_F(PortTest, BufferIndexPastTheTableIsUnsupported)
{
	ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	// One RAM port but two ports of kind 4: port 161 is a valid number whose index 1 lies past a
	// table of one entry, so creation is unsupported. Port 160 has index 0 and fits.
	cap_.u32RamPortNum = 1;
	zo_sim_set_capability(&cap_);
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	u32 h = 0x77;
	const Calls create("ZO_DRV_DMX_CreateTSBuffer");
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(161, 0x20000, &h), DMX_E_UNSUPPORTED);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferHandle(161, &h), DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(160, 0x20000, &h), 0);
	EXPECT_EQ(h, kTsBase);
	EXPECT_EQ(create.n(), 1u);
}

// Bad handles are refused before any pointer test, and nothing reaches the driver.
TEST_F(PortTest, BadTsBufferHandlesAreRefusedFirst)
{
	u32 h = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateTSBuffer(128, 0x20000, &h), 0);
	// Two handles have an index that is too large, 0x100 and 3 where 0 to 2 exist, two have a
	// wrong tag, and one is 0. Null pointers are passed along with them, so DMX_E_BAD_ARG shows
	// the order of the tests; the good handle further down gets DMX_E_NULL_PTR instead.
	for (u32 bad : { 0x000A0500u, kTsBase + 3, 0x000B0400u, 0x010A0400u, 0u }) {
		SCOPED_TRACE(bad);
		const u32 calls = zo_sim_total_calls();
		run_cases({
		        { "destroy", [&] { return ZO_UNF_DMX_DestroyTSBuffer(bad); },
		          DMX_E_BAD_ARG },
		        { "get",
		          [&] { return ZO_MPI_DMX_GetTSBuffer(bad, 188, nullptr, nullptr, 0); },
		          DMX_E_BAD_ARG },
		        { "get unified",
		          [&] { return ZO_UNF_DMX_GetTSBuffer(bad, 188, nullptr, 0); },
		          DMX_E_BAD_ARG },
		        { "get ex",
		          [&] { return ZO_UNF_DMX_GetTSBufferEx(bad, 188, nullptr, nullptr, 0); },
		          DMX_E_BAD_ARG },
		        { "put", [&] { return ZO_UNF_DMX_PutTSBuffer(bad, 0); }, DMX_E_BAD_ARG },
		        { "put ex", [&] { return ZO_UNF_DMX_PutTSBufferEx(bad, 0, 0); },
		          DMX_E_BAD_ARG },
		        { "reset", [&] { return ZO_UNF_DMX_ResetTSBuffer(bad); }, DMX_E_BAD_ARG },
		        { "status", [&] { return ZO_UNF_DMX_GetTSBufferStatus(bad, nullptr); },
		          DMX_E_BAD_ARG },
		        { "port id", [&] { return ZO_UNF_DMX_GetTSBufferPortId(bad, nullptr); },
		          DMX_E_BAD_ARG },
		});
		EXPECT_EQ(zo_sim_total_calls(), calls);
	}
	DmxTsBufData d = {};
	u32 phy = 0;
	run_cases({
	        { "get null data", [&] { return ZO_MPI_DMX_GetTSBuffer(h, 188, nullptr, &phy, 0); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_GetTSBuffer", false },
	        { "get null address",
	          [&] { return ZO_MPI_DMX_GetTSBuffer(h, 188, &d, nullptr, 0); }, DMX_E_NULL_PTR,
	          "ZO_DRV_DMX_GetTSBuffer", false },
	        { "get unified null", [&] { return ZO_UNF_DMX_GetTSBuffer(h, 188, nullptr, 0); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_GetTSBuffer", false },
	        { "status null", [&] { return ZO_UNF_DMX_GetTSBufferStatus(h, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_GetTSBufferStatus", false },
	        { "port id null", [&] { return ZO_UNF_DMX_GetTSBufferPortId(h, nullptr); },
	          DMX_E_NULL_PTR },
	        { "handle null", [] { return ZO_UNF_DMX_GetTSBufferHandle(128, nullptr); },
	          DMX_E_NULL_PTR },
	        { "create null attr",
	          [] { return ZO_UNF_DMX_CreateTSBufferExt(129, nullptr, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_CreateTSBuffer", false },
	        { "create null handle",
	          [] { return ZO_UNF_DMX_CreateTSBuffer(129, 0x20000, nullptr); }, DMX_E_NULL_PTR,
	          "ZO_DRV_DMX_CreateTSBuffer", false },
	});
	// Where one of the two outputs is null, the other must not be written either.
	EXPECT_EQ(d.pu8Data, nullptr);
	EXPECT_EQ(phy, 0u);
}

// A refused creation stores nothing; a failed mapping destroys the driver's buffer again.
TEST_F(PortTest, CreationFailures)
{
	struct Case {
		const char *name;
		std::function<void()> arm;
		s32 expect;
		u32 destroys; // driver destroy calls the failure makes
	};
	const s32 odd = static_cast<s32>(0x80153333);
	// The driver creates the buffer first and the module maps it afterwards. A refusal before that
	// point leaves nothing to undo, so destroys is 0; a mapping that fails leaves a driver buffer
	// for which the caller gets no handle, so it must be destroyed once.
	const std::vector<Case> cases = {
		{ "driver refuses", [&] { zo_sim_fail_next("ZO_DRV_DMX_CreateTSBuffer", 1, odd); },
		  odd, 0 },
		{ "capability refused",
		  [&] { zo_sim_fail_next("ZO_DRV_DMX_GetCapability", 1, odd); }, odd, 0 },
		{ "mapping refused", [] { zo_sim_fail_next("ZO_DRV_MMZ_Map", 1, kInjected); },
		  DMX_E_MAP_FAIL, 1 },
		{ "SMMU mapping refused",
		  [] {
		          zo_sim_set_map_kind(ZO_SIM_BUF_TSBUF, DMX_MAP_SMMU);
		          zo_sim_fail_next("ZO_DRV_SMMU_Map", 1, kInjected);
		  },
		  DMX_E_MAP_FAIL, 1 },
		{ "unknown mapping kind", [] { zo_sim_set_map_kind(ZO_SIM_BUF_TSBUF, 3); },
		  DMX_E_MAP_FAIL, 1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// There is no simulator reset in this loop, so a mapping kind set by one row would last
		// into the next. The line must come before arm, which may choose another kind.
		zo_sim_set_map_kind(ZO_SIM_BUF_TSBUF, DMX_MAP_MMZ);
		c.arm();
		const Calls destroy("ZO_DRV_DMX_DestroyTSBuffer");
		u32 h = 0x77;
		EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(129, 0x20000, &h), c.expect);
		zo_sim_clear_faults();
		EXPECT_EQ(h, 0x77u);
		EXPECT_EQ(destroy.n(), c.destroys);
		ZoSimLive live = {};
		zo_sim_live(&live);
		EXPECT_EQ(live.u32TsBuffers, 0u);
		EXPECT_EQ(ZO_UNF_DMX_GetTSBufferHandle(129, &h), DMX_E_BAD_ARG);
		EXPECT_EQ(zo_sim_live_mappings(), 1u) << "only the pool is mapped";
	}
}

// Grants come back as kernel addresses inside the buffer's mapping, for every kind; what is
// written there is what the demux receives.
TEST_F(ApiTest, GrantsAreTranslatedForEveryMappingKind)
{
	const Bytes sample = zotest::load_sample();
	// The expected sections are parsed straight from the sample, so they do not depend on the
	// demux under test.
	const std::vector<Bytes> pat = zotest::parse_sections(sample, zotest::kPidPat);
	ASSERT_FALSE(pat.empty());
	for (u32 kind : { DMX_MAP_MMZ, DMX_MAP_SMMU, DMX_MAP_KERNEL }) {
		SCOPED_TRACE(kind);
		zo_sim_reset();
		zo_sim_set_map_kind(ZO_SIM_BUF_TSBUF, kind);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const u32 size = 188 * 1000;
		u32 h = 0;
		ASSERT_EQ(ZO_UNF_DMX_CreateTSBuffer(kRamPort, size, &h), 0);
		ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, kRamPort), 0);
		const u32 hpat = open_section_channel(0, zotest::kPidPat);

		// Two grants in a row: their kernel addresses lie as far apart as their
		// device addresses. The port stays paused meanwhile, so that the engine
		// cannot empty the ring in between and let the second grant start over.
		zo_sim_port_pause(DMX_PORT_KIND_RAM, 0);
		DmxTsBufData g1 = {}, g2 = {};
		u32 phy1 = 0, phy2 = 0;
		ASSERT_EQ(ZO_UNF_DMX_GetTSBufferEx(h, 188 * 10, &g1, &phy1, 0), 0);
		ASSERT_NE(phy1, 0u);
		if (kind == DMX_MAP_KERNEL) {
			EXPECT_EQ(g1.pu8Data, reinterpret_cast<u8 *>(static_cast<uintptr_t>(phy1)));
		}
		std::memcpy(g1.pu8Data, sample.data(), 188 * 10);
		ASSERT_EQ(ZO_UNF_DMX_PutTSBuffer(h, 188 * 10), 0);
		ASSERT_EQ(ZO_UNF_DMX_GetTSBufferEx(h, 188 * 5, &g2, &phy2, 0), 0);
		// The device addresses differ by 1880, the ten packets put in between. The same distance
		// between the pointers shows that the second grant is offset within the mapping and not
		// handed out at its base.
		EXPECT_EQ(g2.pu8Data - g1.pu8Data, static_cast<ptrdiff_t>(phy2 - phy1));
		EXPECT_EQ(phy2 - phy1, 188u * 10);
		std::memcpy(g2.pu8Data, sample.data() + 188 * 10, 188 * 5);
		ASSERT_EQ(ZO_UNF_DMX_PutTSBufferEx(h, 188 * 5, 0), 0);
		zo_sim_port_resume(DMX_PORT_KIND_RAM, 0);
		// Ten and five packets went in by hand, so the injection goes on at packet 15. The demux
		// then sees the sample once and in order, which the section comparison and the packet
		// count rely on.
		inject(h, Bytes(sample.begin() + 188 * 15, sample.end()));

		const std::vector<Piece> got = drain_channel(hpat);
		EXPECT_EQ(piece_bytes(got), pat);
		DmxPortPacketNum pn = {};
		ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(kRamPort, &pn), 0);
		EXPECT_EQ(pn.u32PacketNum, sample.size() / 188);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
	}
}

// Put hands over the bytes from a start position within the grant; the unified Put starts
// at 0.
TEST_F(PortTest, PutStartsWhereItIsTold)
{
	const Bytes sample = zotest::load_sample();
	const u32 h = open_ts_input(0, 188 * 100);
	DmxPortPacketNum pn = {};

	DmxTsBufData g = {};
	ASSERT_EQ(ZO_UNF_DMX_GetTSBuffer(h, 188 * 2, &g, 0), 0);
	std::memset(g.pu8Data, 0x00, 188); // not a packet: must not be handed over
	std::memcpy(g.pu8Data + 188, sample.data(), 188);
	// Length 188, start 188: the second half of the grant. If the start were ignored, the zeros
	// would be fed, which lack the 0x47 sync byte of a transport packet, and the sync loss count
	// would not stay 0.
	ASSERT_EQ(ZO_UNF_DMX_PutTSBufferEx(h, 188, 188), 0);
	zo_sim_drain();
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(kRamPort, &pn), 0);
	EXPECT_EQ(pn.u32PacketNum, 1u);
	ZoSimCounters c = {};
	zo_sim_counters(&c);
	EXPECT_EQ(c.u64SyncLoss, 0u);

	ASSERT_EQ(ZO_UNF_DMX_GetTSBuffer(h, 188 * 2, &g, 0), 0);
	// The second and third packets of the sample follow, so the count goes from 1 to 3.
	std::memcpy(g.pu8Data, sample.data() + 188, 188 * 2);
	ASSERT_EQ(ZO_UNF_DMX_PutTSBuffer(h, 188 * 2), 0);
	zo_sim_drain();
	ASSERT_EQ(ZO_UNF_DMX_GetTSPortPacketNum(kRamPort, &pn), 0);
	EXPECT_EQ(pn.u32PacketNum, 3u);
}

// A get that finds no room, or that the driver refuses, writes nothing; reset drops what is
// pending; status reports size and fill.
TEST_F(PortTest, FullBufferResetAndStatus)
{
	const u32 size = 188 * 20;
	const u32 h = open_ts_input(0, size);
	// While the port is paused nothing drains the buffer, so it is full after the Put and stays
	// full for the status check and the refused get; the port is resumed at the very end.
	zo_sim_port_pause(DMX_PORT_KIND_RAM, 0);
	DmxTsBufData g = {};
	ASSERT_EQ(ZO_UNF_DMX_GetTSBuffer(h, size, &g, 0), 0);
	std::memset(g.pu8Data, 0x47, size);
	ASSERT_EQ(ZO_UNF_DMX_PutTSBuffer(h, size), 0);

	DmxTsBufStatus st;
	std::memset(&st, 0xEE, sizeof(st));
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferStatus(h, &st), 0);
	EXPECT_EQ(st.u32BufSize, size);
	EXPECT_EQ(st.u32UsedSize, size);

	// Made-up values that are compared afterwards and not followed as pointers.
	DmxTsBufData keep = { reinterpret_cast<u8 *>(0x1234), 0x5678 };
	u32 phy = 0x9ABC;
	EXPECT_NE(ZO_UNF_DMX_GetTSBufferEx(h, 188, &keep, &phy, 20), 0) << "no room";
	zo_sim_fail_next("ZO_DRV_DMX_GetTSBuffer", 1, kInjected);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferEx(h, 188, &keep, &phy, 0), kInjected);
	EXPECT_EQ(keep.pu8Data, reinterpret_cast<u8 *>(0x1234));
	EXPECT_EQ(keep.u32Len, 0x5678u);
	EXPECT_EQ(phy, 0x9ABCu);

	DmxTsBufStatus st2 = st;
	zo_sim_fail_next("ZO_DRV_DMX_GetTSBufferStatus", 1, kInjected);
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferStatus(h, &st2), kInjected);
	EXPECT_EQ(std::memcmp(&st2, &st, sizeof(st)), 0);

	const Calls reset("ZO_DRV_DMX_ResetTSBuffer");
	ASSERT_EQ(ZO_UNF_DMX_ResetTSBuffer(h), 0);
	EXPECT_EQ(reset.n(), 1u);
	ASSERT_EQ(ZO_UNF_DMX_GetTSBufferStatus(h, &st), 0);
	EXPECT_EQ(st.u32UsedSize, 0u);
	// After the reset there is room again: a request of the size that failed on the full buffer
	// succeeds.
	EXPECT_EQ(ZO_UNF_DMX_GetTSBuffer(h, 188, &g, 0), 0);
	zo_sim_port_resume(DMX_PORT_KIND_RAM, 0);
}

// A destroy that the driver refuses after the mapping was undone: the entry is never used
// to translate again, and a later destroy finishes.
TEST_F(PortTest, DestroyRefusedByTheDriver)
{
	const u32 h = open_ts_input();
	const u32 maps = zo_sim_live_mappings();
	zo_sim_fail_next("ZO_DRV_DMX_DestroyTSBuffer", 1, kInjected);
	// A direct destroy passes the driver's status on. The unmapping comes first, so between the
	// two destroy calls the entry is half gone: still there for the later destroy, but without an
	// address.
	EXPECT_EQ(ZO_UNF_DMX_DestroyTSBuffer(h), kInjected);
	EXPECT_EQ(zo_sim_live_mappings(), maps - 1) << "the mapping is already undone";

	const Calls get("ZO_DRV_DMX_GetTSBuffer");
	DmxTsBufData g = {};
	u32 phy = 0;
	// Refused before the driver is asked; a grant taken now could not be given an address, and the
	// caller would have nowhere to write.
	EXPECT_EQ(ZO_UNF_DMX_GetTSBufferEx(h, 188, &g, &phy, 0), DMX_E_BAD_ARG);
	EXPECT_EQ(get.n(), 0u);
	EXPECT_EQ(g.pu8Data, nullptr);

	const Calls unmap("ZO_DRV_MMZ_Unmap");
	EXPECT_EQ(ZO_UNF_DMX_DestroyTSBuffer(h), 0);
	EXPECT_EQ(unmap.n(), 0u) << "unmapped only once";
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32TsBuffers, 0u);
	// The finished destroy has freed the entry, so a third one meets a bad handle, while the
	// second was still accepted.
	EXPECT_EQ(ZO_UNF_DMX_DestroyTSBuffer(h), DMX_E_BAD_ARG);
}
