/*
 * zodemux demux API: the records it exchanges and the entry points exported to
 * other kernel modules (initialisation, shutdown, TS ports and TS buffers).
 * The module's own units reach the other demux API operations through the
 * headers in api/. C and C++.
 */
#ifndef ZODEMUX_ZO_DEMUX_H
#define ZODEMUX_ZO_DEMUX_H

#include <stddef.h>

#include "zo_types.h"

ZO_EXTERN_C_BEGIN

/* ---- Status codes ------------------------------------------------------- */
#define DMX_E_NOT_OPEN ((s32)0x80150001)
#define DMX_E_BAD_ARG ((s32)0x80150002)
#define DMX_E_NULL_PTR ((s32)0x80150003)
#define DMX_E_UNSUPPORTED ((s32)0x80150004)
#define DMX_E_NOT_STARTED ((s32)0x80150005) /* record channel not started */
#define DMX_E_CB_BUSY ((s32)0x80150007)
#define DMX_E_NO_CHANNEL ((s32)0x8015000B)
#define DMX_E_NO_KEY ((s32)0x80150013)
#define DMX_E_TIMEOUT ((s32)0x80150018) /* a wait found no data */
#define DMX_E_MAP_FAIL ((s32)0x80150021)
#define DMX_E_UNMAP_FAIL ((s32)0x80150022)

/* ---- Buffers and mapping ------------------------------------------------ */
typedef enum {
	DMX_MAP_MMZ = 0,
	DMX_MAP_SMMU = 1,
	DMX_MAP_KERNEL = 2, /* the device address already is a kernel address */
} DmxMapKind;

/* A driver buffer: kernel address, device address, size, mapping kind. */
typedef struct {
	u8 *pu8VirAddr;
	u32 u32DevAddr;
	u32 u32Size;
	u32 enMapKind; /* DmxMapKind */
} DmxBufDesc;

/* ---- Capability ---------------------------------------------------------- */
/* Twelve words filled by the driver; words 2, 6, 7, 8 and 10 are the driver's. */
typedef struct {
	u32 u32TunerPortNumA; /* tuner ports numbered 0 to 15 */
	u32 u32TunerPortNumB; /* tuner ports numbered 32 to 47 */
	u32 u32PortKind3Num;
	u32 u32RamPortNum; /* RAM ports numbered 128 to 143 */
	u32 u32DmxNum;
	u32 u32ChannelNum; /* channels per demux */
	u32 u32FilterNum;  /* hardware filters per demux */
	u32 u32KeyNum;     /* descramblers per demux */
	u32 u32PcrChnNum;  /* PCR channels per demux */
	u32 u32RecChnNum;  /* record channels per demux */
	u32 u32Reserved10;
	u32 u32PortKind4Num; /* ports of kind 4, numbered 160 to 167 */
} DmxCapability;

/* ---- Ports and TS buffers ------------------------------------------------ */
typedef enum {
	DMX_PORT_KIND_TUNER = 0,
	DMX_PORT_KIND_RAM = 1,
	DMX_PORT_KIND_3 = 3,
	DMX_PORT_KIND_4 = 4,
} DmxPortKind;

typedef struct {
	u32 enPortMode;
	u32 au32PortOption[9];
} DmxPortAttr;

typedef struct {
	u32 u32PacketNum;
	u32 u32ExtraNum;
} DmxPortPacketNum;

typedef struct {
	u32 u32TsBufOption;
	u32 u32TsBufSize;
} DmxTsBufAttr;

/* Space granted for writing into a TS buffer: kernel address and length. */
typedef struct {
	u8 *pu8Data;
	u32 u32Len;
} DmxTsBufData;

typedef struct {
	u32 u32BufSize;
	u32 u32UsedSize;
	u32 u32StatusExtra;
} DmxTsBufStatus;

#define DMX_TSBUF_HANDLE_BASE 0x000A0400u
#define DMX_TSBUF_DEFAULT_SIZE 0x200000u

/* ---- Channels and filters ------------------------------------------------ */
#define DMX_FILTER_BYTES 16
#define DMX_HANDLE_LIST_MAX 16

typedef struct {
	u32 u32BufSize;
	u32 enChannelType; /* 0 section, 1 PES, 2 audio ES, 3 video ES, 4 raw TS, 5 ECM/EMM */
	u32 enCrcMode;
	u32 enOutputMode; /* bit 0: data read through the module, buffer mapped */
	u32 u32ChanOption;
} DmxChanAttr;

typedef struct {
	u32 u32FilterDepth;
	u8 au8Match[DMX_FILTER_BYTES];
	u8 au8Mask[DMX_FILTER_BYTES];
	u8 au8Negate[DMX_FILTER_BYTES];
} DmxFilterAttr;

/* ---- Data acquisition ---------------------------------------------------- */
typedef enum {
	DMX_DATA_WHOLE = 0,
	DMX_DATA_HEAD = 1,
	DMX_DATA_BODY = 2,
	DMX_DATA_TAIL = 3,
} DmxDataType;

/*
 * One acquired piece, or one gathered PES block (PES channels of option 0 get one
 * block per acquisition). On a PES channel a piece or block of type WHOLE or HEAD
 * begins with the PES packet's first six bytes (start code, stream id and
 * PES_packet_length), also when the packet begins just before the end of the
 * channel's ring. One acquisition hands out at most 128 pieces; the caller's array
 * is written only when the acquisition succeeds. A release never changes the
 * descriptors, so a refused release can be repeated with them; a gathered block is
 * known by its address and freed whatever the channel's attributes are by then.
 * DeInit frees the blocks never given back: none may be used after it. When the
 * driver refuses to take back the pieces a block was gathered from, the block is
 * handed out all the same and the pieces are given back before the channel's next
 * acquisition (which answers the driver's status while it still refuses).
 */
typedef struct {
	u8 *pu8Data;
	u32 u32Len;
	u32 enDataType; /* DmxDataType */
} DmxDataBuf;

typedef struct {
	u8 *pu8Buf;
	u32 u32Len;
	u32 u32EsInfo; /* 0xFFFFFFFF when the driver attaches none */
} DmxEsBuf;

typedef struct {
	u32 au32Word[4];
} DmxPesBufStatus;

/* ---- Channel callbacks --------------------------------------------------- */
typedef enum {
	DMX_CB_SHARED = 0,
	DMX_CB_PRIVATE = 1,
	DMX_CB_NONE = 2,
} DmxCbMode;

/*
 * Called in a callback thread of the demux API with no lock held, with the
 * buffers acquired from hChannel; they are released when it returns. It must not
 * destroy its own channel nor shut the demux API down (both answer DMX_E_CB_BUSY
 * at once, as they would wait for this very call).
 */
typedef s32 (*DmxChanCallback)(u32 hChannel, u32 u32BufNum, DmxDataBuf *pstBuf, u32 u32UserData);

typedef struct {
	u32 enCbMode; /* DmxCbMode */
	DmxChanCallback pfnCallback;
	u32 u32UserData;
} DmxCbParam;

/* ---- Record channels ----------------------------------------------------- */
typedef struct {
	u32 u32DmxId;
	u32 u32RecBufSize;
	u32 au32RecOption[7];
} DmxRecAttr;

typedef struct {
	u8 *pu8Data;
	u32 u32DevAddr;
	u32 u32Len;
} DmxRecData;

typedef struct {
	u32 u32BufSize;
	u32 u32UsedSize;
} DmxRecBufStatus;

/* ---- Descramblers -------------------------------------------------------- */
#define DMX_KEY_BYTES 16

typedef struct {
	u32 u32Kind;
	u32 u32DescrType;
	u32 u32Flag;
} DescramblerAttr;

/* ---- Layout checks ------------------------------------------------------- */
ZO_STATIC_ASSERT(sizeof(DmxCapability) == 48, "DmxCapability is twelve words");
ZO_STATIC_ASSERT(sizeof(DmxPortAttr) == 40, "DmxPortAttr is ten words");
ZO_STATIC_ASSERT(sizeof(DmxPortPacketNum) == 8, "DmxPortPacketNum is two words");
ZO_STATIC_ASSERT(sizeof(DmxTsBufAttr) == 8, "DmxTsBufAttr is two words");
ZO_STATIC_ASSERT(sizeof(DmxTsBufStatus) == 12, "DmxTsBufStatus is three words");
ZO_STATIC_ASSERT(sizeof(DmxChanAttr) == 20, "DmxChanAttr is five words");
ZO_STATIC_ASSERT(sizeof(DmxFilterAttr) == 52, "DmxFilterAttr is 52 bytes");
ZO_STATIC_ASSERT(sizeof(DmxPesBufStatus) == 16, "PES status is four words");
ZO_STATIC_ASSERT(sizeof(DmxRecAttr) == 36, "DmxRecAttr is nine words");
ZO_STATIC_ASSERT(sizeof(DmxRecBufStatus) == 8, "DmxRecBufStatus is two words");
ZO_STATIC_ASSERT(sizeof(DescramblerAttr) == 12, "DescramblerAttr is three words");
ZO_STATIC_ASSERT(offsetof(DmxBufDesc, u32DevAddr) == sizeof(void *), "address first");
ZO_STATIC_ASSERT(offsetof(DmxDataBuf, u32Len) == sizeof(void *), "address first");
ZO_STATIC_ASSERT(offsetof(DmxRecData, u32DevAddr) == sizeof(void *), "address first");
ZO_STATIC_ASSERT(offsetof(DmxCbParam, pfnCallback) == 4 ||
                         offsetof(DmxCbParam, pfnCallback) == sizeof(void *),
                 "mode first");
#if UINTPTR_MAX == 0xFFFFFFFFu
/* On the 32-bit SoC every record is made of 32-bit words only. */
ZO_STATIC_ASSERT(sizeof(DmxBufDesc) == 16, "DmxBufDesc is four words");
ZO_STATIC_ASSERT(sizeof(DmxDataBuf) == 12, "DmxDataBuf is three words");
ZO_STATIC_ASSERT(sizeof(DmxEsBuf) == 12, "DmxEsBuf is three words");
ZO_STATIC_ASSERT(sizeof(DmxRecData) == 12, "DmxRecData is three words");
ZO_STATIC_ASSERT(sizeof(DmxTsBufData) == 8, "DmxTsBufData is two words");
ZO_STATIC_ASSERT(sizeof(DmxCbParam) == 12, "DmxCbParam is three words");
#endif

/* ---- Exported entry points ----------------------------------------------- */
s32 ZO_UNF_DMX_Init(void);
/*
 * Shuts the demux API down: every callback thread is stopped and waited for,
 * then the pool mapping, TS buffers, record channels and mapped channels go.
 * The wait for a running channel callback has no bound (as any synchronous
 * teardown in the kernel): DeInit, like a channel's destroy, must not be called
 * with a lock that a channel's callback takes. A wait that passes one second is
 * logged once; a call from inside a callback is refused with DMX_E_CB_BUSY.
 * A DeInit that stops early (a refused unmap or destroy; its status says which)
 * leaves the API open: what it destroyed is gone, everything else is kept for the
 * next DeInit to finish, and the callback registrations of the channels it did
 * not reach stay as they were and are served again (one whose thread cannot be
 * started again is dropped).
 */
s32 ZO_MPI_DMX_DeInit(void);

s32 ZO_UNF_DMX_GetTSPortAttr(u32 u32PortId, DmxPortAttr *pstPortAttr);
s32 ZO_UNF_DMX_SetTSPortAttr(u32 u32PortId, const DmxPortAttr *pstPortAttr);
s32 ZO_UNF_DMX_AttachTSPort(u32 u32DmxId, u32 u32PortId);
s32 ZO_UNF_DMX_DetachTSPort(u32 u32DmxId);
s32 ZO_UNF_DMX_CreateTSBuffer(u32 u32PortId, u32 u32TsBufSize, u32 *phTsBuffer);
s32 ZO_UNF_DMX_DestroyTSBuffer(u32 hTsBuffer);

ZO_EXTERN_C_END

#endif
