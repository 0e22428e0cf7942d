#pragma once
// Reads the boot image the way the boot record's loader does (the pre-boot
// stand-in's reader): sector 0 must carry the boot record's signature, the
// u64 at its offset 20 names the first sector of a type-4 chain, and every
// sector of the chain must pass its trailer checks.

#include "chain_decoder.h"

namespace test_support {

using machine::preboot::BootChain;
using machine::preboot::read_boot_chain;
using machine::preboot::read_boot_chain_at;

}  // namespace test_support
