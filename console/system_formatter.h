#pragma once
// The system formatter for recovery media of 20 MiB or less (and those too
// small for a sound FAT32 volume): "FormatEx" of "fmifs.dll" lays FAT with the
// label "Recovery", reporting through the caller's sink.

#include "format_progress_sink.h"

// Formats drive `letter` ('A'-'Z'). Throws VXLX_FORMAT_NO_FMIFS or
// VXLX_FORMAT_NO_FORMATEX (VXLX_error) when the formatter cannot be reached;
// otherwise its progress goes to sink.progress and its end to sink.done or,
// when it failed, sink.error(0). Blocks until it ends; runs on any thread,
// one format per thread.
void system_format(char letter, VXLX_format_progress_sink& sink);
