#pragma once
// The independent reader of chained-sector records in disk images, for tests
// that check what the driver or the library left on disk without using their
// chain code. It lives with the pre-boot stand-in, which reads the same way.

#include "machine/preboot_disk.h"

namespace test_support {

using machine::preboot::ChainSector;
using machine::preboot::decode_chain;
using machine::preboot::decode_chain_sector;
using machine::preboot::DecodedChain;
using machine::preboot::load_le;
using machine::preboot::SectorBytes;
using machine::preboot::SectorSource;

}  // namespace test_support
