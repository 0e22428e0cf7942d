#!/bin/sh
# The pre-boot placeholder image before its signature trailer: a marker,
# the algorithm id, zeros. The module only hands the image out; nothing
# runs it. Usage: make_boot_image.sh <out> <bytes before the trailer>
set -e
out=$1
bytes=$2
# "VxAlgBootImage", NUL, id 0x12
printf 'VxAlgBootImage\000\022' > "$out.tmp"
head -c $((bytes - 16)) /dev/zero >> "$out.tmp"
mv "$out.tmp" "$out"
