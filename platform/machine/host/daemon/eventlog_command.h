#pragma once
// `vxmachine eventlog [--log NAME] [--source S]`: prints a log of the
// machine's eventlog/ (Application by default) decoded, one record a block.

#include <string>
#include <vector>

#include "machine/machine.h"

namespace machine {

int eventlog_main(const Machine& machine, const std::vector<std::string>& args);

}  // namespace machine
