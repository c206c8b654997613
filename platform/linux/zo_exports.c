/*
 * The module's 34 exported functions, for the consuming module. They are defined in
 * C++ with C linkage; the export table is written here, in C, against the exported
 * headers' own prototypes, so that the symbol versions a consumer computes from the
 * same headers agree with these.
 */
#include <linux/export.h>
#include <linux/module.h>

#include <zodemux/demux_user.h>
#include <zodemux/tsfile.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_descrambler.h>
#include <zodemux/zo_filter.h>
#include <zodemux/zo_record.h>

/* Demux API: lifecycle, TS ports and TS buffers. */
EXPORT_SYMBOL(ZO_UNF_DMX_Init);
EXPORT_SYMBOL(ZO_MPI_DMX_DeInit);
EXPORT_SYMBOL(ZO_UNF_DMX_GetTSPortAttr);
EXPORT_SYMBOL(ZO_UNF_DMX_SetTSPortAttr);
EXPORT_SYMBOL(ZO_UNF_DMX_AttachTSPort);
EXPORT_SYMBOL(ZO_UNF_DMX_DetachTSPort);
EXPORT_SYMBOL(ZO_UNF_DMX_CreateTSBuffer);
EXPORT_SYMBOL(ZO_UNF_DMX_DestroyTSBuffer);
/* Filter service, injection buffers and the PMT rebuild. */
EXPORT_SYMBOL(ZO_FILTER_Init);
EXPORT_SYMBOL(ZO_FILTER_DeInit);
EXPORT_SYMBOL(ZO_TS_PutBuffer);
EXPORT_SYMBOL(ZO_TS_IsBufferEmptry);
EXPORT_SYMBOL(ZO_TS_ResetBuffer);
EXPORT_SYMBOL(ZO_TS_BufferStatus);
EXPORT_SYMBOL(rec_dataCallback);
/* Record service. */
EXPORT_SYMBOL(record_init);
EXPORT_SYMBOL(record_add_pid);
EXPORT_SYMBOL(record_remove_pid);
EXPORT_SYMBOL(record_notify);
EXPORT_SYMBOL(record_destory);
/* Descrambler service. */
EXPORT_SYMBOL(zoka_descr_info_init);
EXPORT_SYMBOL(zoka_descr_info_destory);
EXPORT_SYMBOL(zoka_descr_attach_pid);
EXPORT_SYMBOL(zoka_descr_set_mode);
EXPORT_SYMBOL(zoka_descr_set_cw);
EXPORT_SYMBOL(zoka_descr_set_cw_last);
/* Consumer adapter. */
EXPORT_SYMBOL(zoka_demux_init);
EXPORT_SYMBOL(zoka_section_filter_start);
EXPORT_SYMBOL(zoka_section_filter_stop);
EXPORT_SYMBOL(zoka_pes_filter_start);
EXPORT_SYMBOL(zoka_pes_filter_stop);
/* TS file writer. */
EXPORT_SYMBOL(open_ts_file);
EXPORT_SYMBOL(write_ts_file);
EXPORT_SYMBOL(close_ts_file);

MODULE_DESCRIPTION("Transport-stream demux API and services over the SoC's demux driver");
MODULE_LICENSE("GPL");
