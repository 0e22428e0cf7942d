#pragma once
// The vxmachine program, shared by the product build and the test build
// (which loads a probe driver too); every boot carries the FAT file system:
//
//   vxmachine [--machine DIR]            boot the machine and serve it
//   vxmachine [--machine DIR] ctl CMD..  send an admin command, print the answer
//   vxmachine [--machine DIR] eventlog [--log NAME] [--source S]   print a log
//
// The daemon clears run/, writes run/vxmachine.pid and eventlog/kernel.log,
// boots, then listens on run/kernel.sock, run/scm.sock (the service
// manager, which then starts the automatic services) and run/admin.sock. SIGTERM or SIGINT: services shut down,
// flush and shutdown to every disk, halt, exit 0. HALT: services shut down,
// power off, exit 0. A bug check: the report in the log, exit 3. A machine that cannot
// boot: exit 1; a bad machine.ini: exit 2 naming its file and line.

#include "machine_host.h"

namespace machine {

int vxmachine_main(int argc, char** argv, HostOptions options);

}  // namespace machine
