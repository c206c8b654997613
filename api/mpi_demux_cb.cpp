/*
 * Access layer of the demux API: channel callbacks.
 *   callback hooks and threads  the hooks, the shared thread and the private
 *                               threads that serve them, and how DeInit takes
 *                               them down (quiesce) and back up (resume);
 *   channel callbacks           registration, unregistration and query.
 *
 * Locks, taken in this order (both inside g_stDmxMutex when DeInit takes them):
 *   g_CbHookLock          callback registration, unregistration and query, and
 *                         the destruction of a channel.
 *   g_stChanBuf.CbLock    the hook entries, the shared-thread fields, the
 *                         count of live callback threads and the closing flag;
 *                         the hook table's pointer and sizes change under it.
 */
#include "mpi_demux_internal.h"

#include <linux/delay.h>
#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include <string.h>

/* Channel callbacks. */
constexpr u32 DMX_CB_BUF_MAX = 16;  /* buffers handed to one callback call */
constexpr u32 DMX_CB_WAIT_MS = 200; /* wait of the selection and of a private acquisition */
constexpr u32 DMX_CB_NO_WAIT_MS = 0;
constexpr unsigned int DMX_CB_RETRY_PAUSE_MS = 10; /* after a selection or acquisition failed */
constexpr unsigned int DMX_CB_POLL_MS = 1; /* while waiting for a callback thread to let go */
/* Polls of at least DMX_CB_POLL_MS each that make a second: such a wait is logged, once. */
constexpr u32 DMX_CB_WAIT_LOG_POLLS = 1000;
constexpr char DMX_SHARED_THREAD_NAME[] = "DmxSharedChanCbFunc";
constexpr char DMX_PRIVATE_THREAD_NAME[] = "DmxPrivateChanCbFunc";

static_assert(DMX_CB_BUF_MAX == DMX_PES_PIECE_MAX, "one scratch size serves both");

/* ---- callback hooks and threads ----------------------------------------------------------- */

static inline bool DmxHookBusy(const DmxCbHook &stHook)
{
	return DmxChanHandleOk(stHook.hChannel) || stHook.enCbMode == DMX_CB_SHARED ||
	       stHook.enCbMode == DMX_CB_PRIVATE || stHook.pfnCallback != nullptr;
}

/* Called by a callback thread as its last touch of module state. */
static void DmxCbThreadEnd()
{
	guard(mutex)(&g_stChanBuf.CbLock);
	g_stChanBuf.u32CbThreadNum--;
}

/*
 * One serve of a channel whose hook the calling thread has claimed: acquire up
 * to 16 buffers, hand them to the callback, release them. The callback gets its
 * own copy of the descriptors, so that what it does to them cannot spoil the
 * release. Returns true when data was handed out.
 */
static bool DmxCbServe(u32 hChannel, u32 u32Slot, DmxChanCallback pfnCallback, u32 u32UserData,
                       u32 u32TimeoutMs, s32 *ps32Status)
{
	DmxDataBuf astBuf[DMX_CB_BUF_MAX];
	DmxDataBuf astCb[DMX_CB_BUF_MAX];
	u32 u32Num = 0;
	bool bAssembled = false;

	*ps32Status = DmxAcquireBuf(hChannel, u32Slot, DMX_CB_BUF_MAX, &u32Num, astBuf,
	                            u32TimeoutMs, &bAssembled);
	if (*ps32Status != 0)
		return false;
	memcpy(astCb, astBuf, sizeof(DmxDataBuf) * u32Num);
	(void)pfnCallback(hChannel, u32Num, astCb, u32UserData);
	if (u32Num == 0)
		return false;
	u32 u32PesSlot = 0;
	if (bAssembled && DmxPesSlot(hChannel, &u32PesSlot))
		(void)MPIPesMemFree(u32PesSlot, astBuf[0].pu8Data);
	else if (!bAssembled)
		(void)DmxReleaseBuf(hChannel, u32Slot, u32Num, astBuf, astBuf);
	return true;
}

/*
 * Private callback thread of one hook. It serves the hook while the hook still
 * holds a private registration made for this very thread; a reset, or a new
 * registration with its own thread, ends it, and so does a DeInit taking the
 * callbacks down (the registration stays). A thread left over from an earlier
 * registration of the channel may still be inside a serve: the new one waits
 * for it to let go of the hook first.
 */
static int DmxPrivateChanCbFunc(void *pArg)
{
	DmxCbHook *pstHook = static_cast<DmxCbHook *>(pArg);
	struct task_struct *pstSelf = get_current();

	for (;;) {
		mutex_lock(&g_stChanBuf.CbLock);
		if (g_stChanBuf.bCbClosing || pstHook->pstThread != pstSelf ||
		    !DmxChanHandleOk(pstHook->hChannel) || pstHook->enCbMode != DMX_CB_PRIVATE ||
		    pstHook->pfnCallback == nullptr) {
			mutex_unlock(&g_stChanBuf.CbLock);
			break;
		}
		if (pstHook->pstServer != nullptr) {
			mutex_unlock(&g_stChanBuf.CbLock);
			msleep(DMX_CB_POLL_MS);
			continue;
		}
		pstHook->pstServer = pstSelf;
		const u32 hChannel = pstHook->hChannel;
		const DmxChanCallback pfnCallback = pstHook->pfnCallback;
		const u32 u32UserData = pstHook->u32UserData;
		mutex_unlock(&g_stChanBuf.CbLock);

		const u32 u32Slot = static_cast<u32>(pstHook - g_stChanBuf.pstCbHookTbl);
		s32 s32Status = 0;
		const bool bServed = DmxCbServe(hChannel, u32Slot, pfnCallback, u32UserData,
		                                DMX_CB_WAIT_MS, &s32Status);
		scoped_guard (mutex, &g_stChanBuf.CbLock)
			pstHook->pstServer = nullptr;
		if (!bServed)
			msleep(DMX_CB_RETRY_PAUSE_MS);
	}
	DmxCbThreadEnd();
	return 0;
}

/*
 * Shared callback thread. Its argument is one block of two arrays, each as long
 * as the hook table (collection and ready list), allocated by the registration
 * that started it; it frees the block when it ends. It ends once it is no longer
 * the shared thread of record (the last shared hook was reset), finds no
 * shared hook, or a DeInit takes the callbacks down.
 */
static int DmxSharedChanCbFunc(void *pArg)
{
	u32 *pu32Collect = static_cast<u32 *>(pArg);
	struct task_struct *pstSelf = get_current();
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	u32 *pu32Ready = pu32Collect + u32HookNum;

	for (;;) {
		u32 u32Collected = 0;
		scoped_guard (mutex, &g_stChanBuf.CbLock) {
			if (g_stChanBuf.pstSharedThread == pstSelf && !g_stChanBuf.bCbClosing) {
				for (u32 i = 0; i < u32HookNum; i++) {
					const DmxCbHook &stHook = DmxHook(i);
					if (DmxChanHandleOk(stHook.hChannel) &&
					    stHook.enCbMode == DMX_CB_SHARED)
						pu32Collect[u32Collected++] = stHook.hChannel;
				}
				if (u32Collected == 0)
					g_stChanBuf.pstSharedThread = nullptr;
			}
		}
		if (u32Collected == 0)
			break;

		u32 u32ReadyNum = 0;
		s32 s32Ret = ZO_MPI_DMX_SelectDataHandle(pu32Collect, u32Collected, pu32Ready,
		                                         &u32ReadyNum, DMX_CB_WAIT_MS);
		if (s32Ret != 0 || u32ReadyNum == 0) {
			msleep(DMX_CB_RETRY_PAUSE_MS);
			continue;
		}
		if (u32ReadyNum > u32Collected)
			u32ReadyNum = u32Collected;

		bool bServed = false;
		for (u32 i = 0; i < u32ReadyNum; i++) {
			const u32 hChannel = pu32Ready[i];
			u32 u32Slot = 0;
			if (!DmxChanSlot(hChannel, &u32Slot))
				continue;
			DmxChanCallback pfnCallback;
			u32 u32UserData;
			{
				guard(mutex)(&g_stChanBuf.CbLock);
				DmxCbHook &stHook = DmxHook(u32Slot);
				if (g_stChanBuf.bCbClosing ||
				    g_stChanBuf.pstSharedThread != pstSelf ||
				    stHook.hChannel != hChannel ||
				    stHook.enCbMode != DMX_CB_SHARED ||
				    stHook.pfnCallback == nullptr || stHook.pstServer != nullptr)
					continue;
				stHook.pstServer = pstSelf;
				pfnCallback = stHook.pfnCallback;
				u32UserData = stHook.u32UserData;
			}
			s32 s32Status = 0;
			if (DmxCbServe(hChannel, u32Slot, pfnCallback, u32UserData,
			               DMX_CB_NO_WAIT_MS, &s32Status))
				bServed = true;
			scoped_guard (mutex, &g_stChanBuf.CbLock)
				DmxHook(u32Slot).pstServer = nullptr;
		}
		/* Ready channels that could not be served this pass must not make it spin. */
		if (!bServed)
			msleep(DMX_CB_RETRY_PAUSE_MS);
	}
	kfree(pu32Collect);
	DmxCbThreadEnd();
	return 0;
}

/* Starts the shared thread; CbLock held. */
static s32 DmxSharedThreadStart()
{
	lockdep_assert_held(&g_stChanBuf.CbLock);
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	u32 *pu32Arrays = nullptr;
	if (!DmxTableAlloc(u32HookNum * 2, &pu32Arrays) || pu32Arrays == nullptr)
		return DMX_E_FAIL;
	struct task_struct *pstThread = kthread_create_on_node(
	        DmxSharedChanCbFunc, pu32Arrays, NUMA_NO_NODE, DMX_SHARED_THREAD_NAME);
	if (IS_ERR_OR_NULL(pstThread)) {
		kfree(pu32Arrays);
		return DMX_E_FAIL;
	}
	g_stChanBuf.pstSharedThread = pstThread;
	g_stChanBuf.u32CbThreadNum++;
	wake_up_process(pstThread);
	return 0;
}

/* True when the calling thread is inside the callback of the channel at u32Slot. */
bool DmxCbServesChannel(u32 u32Slot)
{
	guard(mutex)(&g_stChanBuf.CbLock);
	return DmxHook(u32Slot).pstServer == get_current();
}

/* True while a callback thread other than the caller serves the channel at u32Slot. */
static bool DmxCbServedByOther(u32 u32Slot)
{
	guard(mutex)(&g_stChanBuf.CbLock);
	struct task_struct *pstServer = DmxHook(u32Slot).pstServer;
	return pstServer != nullptr && pstServer != get_current();
}

/*
 * Resets the hook of a channel and waits until no callback thread serves it any
 * more; the wait has no bound (as a synchronous teardown in the kernel), so one
 * that passes a second is logged, once. The caller is not that thread (a destroy
 * from the channel's own callback is refused before). g_CbHookLock is held on
 * entry and on return; it is dropped for the whole wait, so that a running
 * callback may itself call the registration functions, and the reset is
 * repeated after every wait (the callback may have registered again).
 */
void DmxUnsetChanBufCbSync(u32 hChannel, u32 u32Slot)
{
	lockdep_assert_held(&g_CbHookLock);
	u32 u32Polls = 0;
	for (;;) {
		(void)DmxUnsetChanBufCb(hChannel);
		if (!DmxCbServedByOther(u32Slot))
			return;
		mutex_unlock(&g_CbHookLock);
		do {
			if (u32Polls++ == DMX_CB_WAIT_LOG_POLLS)
				printk(KERN_WARNING
				       "DmxDestroyChannel: callback of channel %x still "
				       "running after 1 s\n",
				       hChannel);
			msleep(DMX_CB_POLL_MS);
		} while (DmxCbServedByOther(u32Slot));
		mutex_lock(&g_CbHookLock);
	}
}

/*
 * True when the calling thread is a callback thread inside a callback. Such a
 * caller must not wait for the callback threads (it would wait for itself), nor
 * for g_stDmxMutex (a DeInit holding it may be waiting for this very thread).
 */
bool DmxCbCallerServes()
{
	guard(mutex)(&g_stChanBuf.CbLock);
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	struct task_struct *pstSelf = get_current();
	for (u32 i = 0; i < u32HookNum; i++)
		if (DmxHook(i).pstServer == pstSelf)
			return true;
	return false;
}

/*
 * The teardown stopped early with the API still open: the registrations it did
 * not take down with their channels get their threads again, and registration
 * works again. A registration whose thread cannot be started is dropped.
 */
void DmxCbResume()
{
	guard(mutex)(&g_CbHookLock);
	guard(mutex)(&g_stChanBuf.CbLock);
	g_stChanBuf.bCbClosing = false;
	const u32 u32HookNum = g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
	for (u32 i = 0; i < u32HookNum; i++) {
		DmxCbHook &stHook = DmxHook(i);
		if (!DmxChanHandleOk(stHook.hChannel) || stHook.enCbMode != DMX_CB_PRIVATE ||
		    stHook.pfnCallback == nullptr)
			continue;
		struct task_struct *pstThread = kthread_create_on_node(
		        DmxPrivateChanCbFunc, &stHook, NUMA_NO_NODE, DMX_PRIVATE_THREAD_NAME);
		if (IS_ERR_OR_NULL(pstThread)) {
			DmxHookReset(&stHook);
			continue;
		}
		stHook.pstThread = pstThread;
		g_stChanBuf.u32CbThreadNum++;
		wake_up_process(pstThread);
	}
	if (g_stChanBuf.u32SharedCbNum == 0 || DmxSharedThreadStart() == 0)
		return;
	for (u32 i = 0; i < u32HookNum; i++)
		if (DmxHook(i).enCbMode == DMX_CB_SHARED)
			DmxHookReset(&DmxHook(i));
	g_stChanBuf.u32SharedCbNum = 0;
}

/*
 * DeInit's first teardown step: the callback threads are told to end and waited
 * for, so that none of them can touch the pool, a table or a channel buffer that
 * DeInit releases. The registrations stay in their hooks: each is taken down
 * with its channel, and those left when the teardown stops early are served
 * again (DmxCbResume). New registrations are refused meanwhile. A wait that
 * passes a second is logged, once.
 */
void DmxCbQuiesce()
{
	{
		guard(mutex)(&g_CbHookLock);
		guard(mutex)(&g_stChanBuf.CbLock);
		/* A callback still running may try to register again: refused until the
		 * teardown is over. */
		g_stChanBuf.bCbClosing = true;
	}
	for (u32 u32Polls = 0;; u32Polls++) {
		{
			guard(mutex)(&g_stChanBuf.CbLock);
			if (g_stChanBuf.u32CbThreadNum == 0) {
				g_stChanBuf.pstSharedThread = nullptr;
				const u32 u32HookNum =
				        g_stChanBuf.u32DmxNum * g_stChanBuf.u32ChnNum;
				for (u32 i = 0; i < u32HookNum; i++)
					DmxHook(i).pstThread = nullptr;
				return;
			}
			if (u32Polls == DMX_CB_WAIT_LOG_POLLS)
				printk(KERN_WARNING "ZO_MPI_DMX_DeInit: %u callback threads still "
				                    "running after 1 s\n",
				       g_stChanBuf.u32CbThreadNum);
		}
		msleep(DMX_CB_POLL_MS);
	}
}

s32 DmxUnsetChanBufCb(u32 hChannel)
{
	lockdep_assert_held(&g_CbHookLock);
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	guard(mutex)(&g_stChanBuf.CbLock);
	DmxCbHook &stHook = DmxHook(u32Slot);
	if (DmxChanHandleOk(stHook.hChannel) && stHook.enCbMode == DMX_CB_SHARED &&
	    stHook.pfnCallback != nullptr && g_stChanBuf.u32SharedCbNum > 0) {
		if (--g_stChanBuf.u32SharedCbNum == 0)
			g_stChanBuf.pstSharedThread = nullptr;
	}
	DmxHookReset(&stHook);
	return 0;
}

/* ---- channel callbacks -------------------------------------------------------------------- */

/*
 * Registers a callback. A failed thread creation (or, for the first shared
 * registration, a failed allocation of the shared thread's arrays) fails the
 * registration with -1 and leaves the hook free, so a later one can succeed.
 * While DeInit takes the callbacks down, a registration (from a callback still
 * running) answers DMX_E_NOT_OPEN.
 */
s32 ZO_MPI_DMX_RegisterCallback(u32 hChannel, const DmxCbParam *pstCbParam)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pstCbParam == nullptr)
		return DMX_E_NULL_PTR;
	const DmxCbParam stParam = *pstCbParam;

	guard(mutex)(&g_CbHookLock);
	if (stParam.enCbMode > DMX_CB_PRIVATE || stParam.pfnCallback == nullptr)
		return DMX_E_BAD_ARG;
	DmxChanAttr stAttr;
	memset(&stAttr, 0, sizeof(stAttr));
	s32 s32Ret = ZO_MPI_DMX_GetChannelAttr(hChannel, &stAttr);
	if (s32Ret != 0)
		return s32Ret;
	if ((stAttr.enOutputMode & DMX_OUTPUT_CB_BIT) == 0 ||
	    stAttr.enChannelType == DMX_CHAN_TYPE_AUDIO_ES ||
	    stAttr.enChannelType == DMX_CHAN_TYPE_VIDEO_ES)
		return DMX_E_BAD_ARG;

	guard(mutex)(&g_stChanBuf.CbLock);
	if (g_stChanBuf.bCbClosing)
		return DMX_E_NOT_OPEN;
	DmxCbHook &stHook = DmxHook(u32Slot);
	if (DmxHookBusy(stHook))
		return DMX_E_CB_BUSY;

	struct task_struct *pstThread = nullptr;
	if (stParam.enCbMode == DMX_CB_SHARED) {
		if (g_stChanBuf.pstSharedThread == nullptr) {
			s32Ret = DmxSharedThreadStart();
			if (s32Ret != 0)
				return s32Ret;
		}
		g_stChanBuf.u32SharedCbNum++;
	} else {
		pstThread = kthread_create_on_node(DmxPrivateChanCbFunc, &stHook, NUMA_NO_NODE,
		                                   DMX_PRIVATE_THREAD_NAME);
		if (IS_ERR_OR_NULL(pstThread))
			return DMX_E_FAIL;
		g_stChanBuf.u32CbThreadNum++;
	}
	stHook.hChannel = hChannel;
	stHook.enCbMode = stParam.enCbMode;
	stHook.pfnCallback = stParam.pfnCallback;
	stHook.u32UserData = stParam.u32UserData;
	stHook.pstThread = pstThread;
	if (pstThread != nullptr)
		wake_up_process(pstThread);
	return 0;
}

s32 ZO_MPI_DMX_UnRegisterCallback(u32 hChannel)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	guard(mutex)(&g_CbHookLock);
	return DmxUnsetChanBufCb(hChannel);
}

s32 ZO_MPI_DMX_GetCallback(u32 hChannel, DmxCbParam *pstCbParam)
{
	if (!DmxIsOpen())
		return DMX_E_NOT_OPEN;
	u32 u32Slot = 0;
	if (!DmxChanSlot(hChannel, &u32Slot))
		return DMX_E_BAD_ARG;
	if (pstCbParam == nullptr)
		return DMX_E_NULL_PTR;
	guard(mutex)(&g_CbHookLock);
	guard(mutex)(&g_stChanBuf.CbLock);
	const DmxCbHook &stHook = DmxHook(u32Slot);
	pstCbParam->enCbMode = stHook.enCbMode;
	pstCbParam->pfnCallback = stHook.pfnCallback;
	pstCbParam->u32UserData = stHook.u32UserData;
	return 0;
}
