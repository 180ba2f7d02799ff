#!/usr/bin/python3
"""Runs a command under the seccomp filters systemd would install for a unit's
SystemCallFilter=, SystemCallErrorNumber=, SystemCallArchitectures=native,
RestrictAddressFamilies= and MemoryDenyWriteExecute= (package_test.sh starts the board
with it where systemd does not run services). The groups (@system-service...) are expanded
by systemd-analyze itself, so the list is the one this systemd would apply.

    unit_seccomp.py UNIT COMMAND [ARG...]

The caller must have set no-new-privileges (as the unit's NoNewPrivileges=yes does).
"""
import errno
import os
import socket
import subprocess
import sys

import seccomp


def directive(unit_text, name):
    """The values of every NAME= line, in order."""
    return [line.split("=", 1)[1].strip() for line in unit_text.splitlines()
            if line.startswith(name + "=")]


def expand(entry, groups):
    """The system calls an entry names, its groups expanded recursively."""
    if not entry.startswith("@"):
        return {entry}
    if entry not in groups:
        groups[entry] = set()
        # The group's name, then one call or group a line; comments start with #.
        lines = subprocess.run(["systemd-analyze", "syscall-filter", entry], check=True,
                               capture_output=True, text=True).stdout.splitlines()[1:]
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#"):
                groups[entry] |= expand(line, groups)
    return groups[entry]


def allowed_calls(unit_text):
    """SystemCallFilter= lines as systemd combines them: the first without ~ makes an allow
    list; later lines add to it, and lines with ~ take from it."""
    allowed, groups = set(), {}
    for value in directive(unit_text, "SystemCallFilter"):
        deny = value.startswith("~")
        names = set()
        for entry in value.lstrip("~").split():
            names |= expand(entry, groups)
        allowed = allowed - names if deny else allowed | names
    return allowed


def main():
    unit_text = open(sys.argv[1]).read()
    command = sys.argv[2:]
    error_number = getattr(errno, (directive(unit_text, "SystemCallErrorNumber") or ["EPERM"])[-1])

    filters = []
    if directive(unit_text, "MemoryDenyWriteExecute") == ["yes"]:
        # systemd's rules: no mapping both writable and executable, no page made executable
        # afterwards, no executable shared memory.
        mdwe = seccomp.SyscallFilter(seccomp.ALLOW)
        write_exec = 0x2 | 0x4  # PROT_WRITE | PROT_EXEC
        mdwe.add_rule(seccomp.ERRNO(errno.EPERM), "mmap",
                      seccomp.Arg(2, seccomp.MASKED_EQ, write_exec, write_exec))
        for call in ("mprotect", "pkey_mprotect"):
            mdwe.add_rule(seccomp.ERRNO(errno.EPERM), call,
                          seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0x4))  # PROT_EXEC
        mdwe.add_rule(seccomp.ERRNO(errno.EPERM), "shmat",
                      seccomp.Arg(2, seccomp.MASKED_EQ, 0o100000, 0o100000))  # SHM_EXEC
        filters.append(mdwe)
    for value in directive(unit_text, "RestrictAddressFamilies"):
        families = {getattr(socket, name) for name in value.split()}
        restrict = seccomp.SyscallFilter(seccomp.ALLOW)
        for family in range(64):
            if family not in families:
                restrict.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                                  seccomp.Arg(0, seccomp.EQ, family))
        restrict.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket",
                          seccomp.Arg(0, seccomp.GE, 64))
        filters.append(restrict)
    # The allow list last: it would refuse the seccomp() calls that load the others.
    allow = seccomp.SyscallFilter(seccomp.ERRNO(error_number))
    for call in sorted(allowed_calls(unit_text)):
        try:
            allow.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a call this architecture or this libseccomp does not have
    filters.append(allow)

    for f in filters:
        f.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
