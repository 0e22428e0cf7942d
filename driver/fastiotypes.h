#pragma once
// The driver's fast I/O table: every fast I/O call that reaches one of its
// devices goes on, as it came, to the fast I/O routine of the device below;
// a FALSE answer makes the I/O manager send an ordinary request instead.

#include "nt/ntddk.h"

// Fills `table` (zeroed first, size field sizeof(FAST_IO_DISPATCH)) with the
// 21 routines below; every other slot stays empty.
void vxdrv_fill_fast_io_table(FAST_IO_DISPATCH* table);
// Fills the driver's one table (driver data, so it cannot fail) and hangs it
// on the driver object.
void vxdrv_install_fast_io(PDRIVER_OBJECT driver);

// The pass-throughs. Each answers FALSE for a device without an extension or
// without a lower device (control device, VXFS volume, unattached reparse
// device), and when the lower device's driver has no fast I/O table, a table
// whose size does not reach past this slot (never read beyond its size) or
// an empty slot; else the lower routine's answer, called with the lower
// device in place of `device`.
FAST_IO_CHECK_IF_POSSIBLE vxdrv_fastio_check_if_possible;
FAST_IO_READ vxdrv_fastio_read;
FAST_IO_WRITE vxdrv_fastio_write;
FAST_IO_QUERY_BASIC_INFO vxdrv_fastio_query_basic_info;
FAST_IO_QUERY_STANDARD_INFO vxdrv_fastio_query_standard_info;
FAST_IO_LOCK vxdrv_fastio_lock;
FAST_IO_UNLOCK_SINGLE vxdrv_fastio_unlock_single;
FAST_IO_UNLOCK_ALL vxdrv_fastio_unlock_all;
FAST_IO_UNLOCK_ALL_BY_KEY vxdrv_fastio_unlock_all_by_key;
FAST_IO_DEVICE_CONTROL vxdrv_fastio_device_control;
FAST_IO_QUERY_NETWORK_OPEN_INFO vxdrv_fastio_query_network_open_info;
FAST_IO_MDL_READ vxdrv_fastio_mdl_read;
FAST_IO_MDL_READ_COMPLETE vxdrv_fastio_mdl_read_complete;
FAST_IO_PREPARE_MDL_WRITE vxdrv_fastio_prepare_mdl_write;
FAST_IO_MDL_WRITE_COMPLETE vxdrv_fastio_mdl_write_complete;
FAST_IO_READ_COMPRESSED vxdrv_fastio_read_compressed;
FAST_IO_WRITE_COMPRESSED vxdrv_fastio_write_compressed;
FAST_IO_MDL_READ_COMPLETE_COMPRESSED vxdrv_fastio_mdl_read_complete_compressed;
FAST_IO_MDL_WRITE_COMPLETE_COMPRESSED vxdrv_fastio_mdl_write_complete_compressed;
FAST_IO_QUERY_OPEN vxdrv_fastio_query_open;

// FastIoDetachDevice: does nothing.
FAST_IO_DETACH_DEVICE vxdrv_fastio_detach_device;
