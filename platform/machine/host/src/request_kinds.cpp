// Which kernel host requests may go again, and which leave state on a handle.

#include "request_kinds.h"

#include "machine/file_ops.h"
#include "machine/kernel_frame.h"

namespace machine {

bool only_reads(std::uint16_t op, std::uint32_t code) {
    switch (op) {
    case static_cast<std::uint16_t>(KernelOp::registry):
    case static_cast<std::uint16_t>(FileOp::read):
    case static_cast<std::uint16_t>(FileOp::query_information):
    case static_cast<std::uint16_t>(FileOp::volume_information):
    case static_cast<std::uint16_t>(FileOp::flush): return true;
    case static_cast<std::uint16_t>(FileOp::directory): return (code & file_op_restart_scan) != 0;
    default: return false;
    }
}

bool leaves_handle_state(std::uint16_t op) {
    switch (op) {
    case static_cast<std::uint16_t>(KernelOp::device_io_control):
    case static_cast<std::uint16_t>(KernelOp::fs_control):
    case static_cast<std::uint16_t>(FileOp::set_information):
    case static_cast<std::uint16_t>(FileOp::directory): return true;  // its place, from the start too
    default: return false;
    }
}

}  // namespace machine
