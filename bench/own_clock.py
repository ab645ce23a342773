#!/usr/bin/env python3
"""Runs a command with a steady clock of its own, as on a machine of its own.

    own_clock.py NANOSECONDS COMMAND [ARG ...]

CLOCK_MONOTONIC in the command (and whatever it starts) runs NANOSECONDS ahead of the host's: a
time namespace with that offset, entered when the command is executed in place of this program
(same process id). Root only.
"""
import ctypes
import os
import sys

CLONE_NEWTIME = 0x80


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    offset = int(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWTIME) != 0:
        print(f"own_clock: unshare: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    with open("/proc/self/timens_offsets", "w") as f:
        f.write(f"monotonic {offset // 1_000_000_000} {offset % 1_000_000_000}\n")
    os.execvp(sys.argv[2], sys.argv[2:])
    return 1


if __name__ == "__main__":
    sys.exit(main())
