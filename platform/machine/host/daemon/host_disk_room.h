#pragma once
// The machine's disk as the kernel host's own files meet it. While the disk
// is full (admin DISK_FULL on), each write of this process to a regular
// file through the platform's file calls fails with ENOSPC, as the disks'
// images do: the host's log and its standard error, when that is a file,
// then wait for room as they would on a real full disk. Terminals and pipes
// are not on the disk and take their lines.

namespace machine {

// Puts the room check in front of the file calls' writes. Call once, before
// the process starts threads.
void watch_host_disk_room();

// The disk is full, or has room again. Any thread; no effect unless watched.
void set_host_disk_full(bool full);

}  // namespace machine
