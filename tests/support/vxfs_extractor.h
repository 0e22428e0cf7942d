#pragma once
// Takes a VXFS image out of a disk with the pre-boot stand-in's reader (no
// library or driver code): the disk information record gives the map's
// chain, the chain gives the runs, and the runs' sectors become an image
// file that fsck.fat and mtools can check (its FAT volume starts at sector 64).

#include <string>

#include "chain_decoder.h"

namespace test_support {

using machine::preboot::extract_vxfs;
using machine::preboot::ExtractedVxfs;
using machine::preboot::image_file_source;
using machine::preboot::VxfsRun;

// fsck.fat's lines on an extracted image other than its banner, its
// summary and its note that the two labels differ (the boot sector's
// "VXFS DISK" and the root folder's "VAULTIX FS", both as the volume is
// written): empty for a sound image.
std::string vxfs_fsck_findings(const std::string& fsck_output);

}  // namespace test_support
