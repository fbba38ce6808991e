#!/usr/bin/python3
"""Runs inside a unit with the system service's sandbox (see test-install.sh) and checks, by
trying, that each restriction holds and that what the connector needs is still allowed. Each
restriction check fails when the same probe runs as the same user without the sandbox.
Prints one line per check; exits 1 if any check fails."""
import ctypes
import errno
import mmap
import os
import pwd
import socket
import subprocess
import sys

STATE = "/var/lib/kestrelbox"
failures = 0


def check(what, ok):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    failures += 0 if ok else 1


def fails(action, *errnos):
    """True if action raises OSError (with one of errnos, when given)."""
    try:
        action()
    except OSError as e:
        return not errnos or e.errno in errnos
    return False


def succeeds(action):
    try:
        action()
        return True
    except OSError as e:
        print("   ", e, flush=True)
        return False


def write(path):
    with open(path, "w") as f:
        f.write("x")
    os.unlink(path)


def open_socket(family, kind, proto=0):
    socket.socket(family, kind, proto).close()


status = dict(line.split(":\t", 1) for line in open("/proc/self/status").read().splitlines() if ":\t" in line)

# Who it runs as and what it may become.
check("runs as kestrelbox", pwd.getpwuid(os.getuid()).pw_name == "kestrelbox")
check("no new privileges", status["NoNewPrivs"].strip() == "1")
check("no capabilities, not even in the bounding set",
      int(status["CapEff"], 16) == 0 and int(status["CapBnd"], 16) == 0)
check("umask 0077", os.umask(0o077) == 0o077)

# Files: the state directory only.
def read_only(path):
    return os.statvfs(path).f_flag & os.ST_RDONLY != 0


check("the state directory is writable", not read_only(STATE) and succeeds(lambda: write(STATE + "/.probe")))
for path in ("/", "/etc", "/usr", "/var", "/var/lib"):
    check("read-only: " + path, read_only(path))
# The test leaves a world-readable marker in /home and in /tmp before the probe starts.
check("no access to /home", not os.path.exists("/home/kestrelbox-probe-marker"))
check("a private /tmp", not os.path.exists("/tmp/kestrelbox-probe-marker") and succeeds(lambda: write("/tmp/x")))
check("the CA store can be read", os.access("/etc/ssl/certs", os.R_OK))
check("set-id bits are refused", fails(lambda: (open(STATE + "/.suid", "w").close(),
                                                  os.chmod(STATE + "/.suid", 0o4700))))
if os.path.exists(STATE + "/.suid"):
    os.unlink(STATE + "/.suid")

# Devices, processes, kernel.
print("    /dev:", " ".join(sorted(os.listdir("/dev"))), flush=True)
check("pseudo devices only", not os.path.exists("/dev/net/tun") and os.path.exists("/dev/null") and
      os.path.exists("/dev/urandom"))
pids = [p for p in os.listdir("/proc") if p.isdigit()]
check("other processes are invisible", "1" not in pids)
check("/proc holds processes only", not os.path.exists("/proc/sys/kernel"))

# Sockets: what the connector uses, nothing else.
check("IPv4 sockets", succeeds(lambda: open_socket(socket.AF_INET, socket.SOCK_DGRAM)))
check("IPv6 sockets", succeeds(lambda: open_socket(socket.AF_INET6, socket.SOCK_STREAM)))
check("Unix sockets", succeeds(lambda: open_socket(socket.AF_UNIX, socket.SOCK_STREAM)))
check("netlink sockets", succeeds(lambda: open_socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)))

def getifaddrs():
    """The call discovery makes to list the interfaces; glibc asks the kernel over netlink."""
    libc = ctypes.CDLL(None, use_errno=True)
    head = ctypes.c_void_p()
    if libc.getifaddrs(ctypes.byref(head)) != 0:
        raise OSError(ctypes.get_errno(), "getifaddrs failed")
    libc.freeifaddrs(head)


check("the interface list (getifaddrs)", succeeds(getifaddrs))
check("name lookups", succeeds(lambda: socket.getaddrinfo("localhost", 443, type=socket.SOCK_STREAM)))
check("no packet sockets", fails(lambda: open_socket(socket.AF_PACKET, socket.SOCK_RAW), errno.EAFNOSUPPORT))
check("no other families (vsock)", fails(lambda: open_socket(socket.AF_VSOCK, socket.SOCK_STREAM),
                                        errno.EAFNOSUPPORT))

# Memory, namespaces, personality, system calls. (Real-time scheduling, the host name, the clock
# and chroot are out of an unprivileged user's reach anyway, so trying them here proves nothing.)
check("no writable and executable memory",
      fails(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC), errno.EPERM))
check("no new namespaces", subprocess.run(["unshare", "--user", "true"], capture_output=True).returncode != 0)
check("no personality change", subprocess.run(["setarch", "linux32", "true"], capture_output=True).returncode != 0)
check("no resource system calls", fails(lambda: os.sched_setaffinity(0, {0}), errno.EPERM))

print(f"sandbox probe: {failures} failure(s)", flush=True)
sys.exit(1 if failures else 0)
