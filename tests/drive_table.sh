#!/bin/sh
# Runs COMMAND with a drive table that the test lays out itself: in a mount
# namespace of its own, /sys/block is DISKS, a directory of links named after
# the test's own disks that lead to their directories in the device tree
# (/sys/devices/...). The drive letters are then those of these disks (and
# their partitions) alone, C: onward, however many volumes the machine has,
# and no letter leads to a device that another process attached. Everything
# else (the devices' own sysfs directories, /sys/dev/block, /dev, the mount
# table) is the system's, and so is the program. Needs root.
#
#   drive_table.sh DISKS COMMAND [ARG...]
set -eu
if [ $# -lt 2 ]; then
  echo "usage: drive_table.sh DISKS COMMAND [ARG...]" >&2
  exit 2
fi
disks=$1
shift
exec unshare --mount --propagation private \
  sh -c 'mount --bind "$0" /sys/block && exec "$@"' "$disks" "$@"
