#pragma once
// Everything of the kernel layer a driver calls, in one include.

#include "nt/bug_check.h"
#include "nt/debug.h"
#include "nt/device.h"
#include "nt/dispatcher.h"
#include "nt/fast_io.h"
#include "nt/io_control.h"
#include "nt/irp.h"
#include "nt/irql.h"
#include "nt/mdl.h"
#include "nt/object.h"
#include "nt/pool.h"
#include "nt/remove_lock.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "nt/thread.h"
#include "nt/types.h"
