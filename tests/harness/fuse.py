"""A filesystem that never answers, made without any FUSE library: /dev/fuse, mount(2), an answer to INIT and to the
root's attributes, and nothing ever again. A lookup of a name under it keeps the calling thread in the kernel until
the connection is aborted, and once the daemon has read the request not even SIGKILL ends that thread before.
Needs root and /dev/fuse.

    HungFilesystem()       mounts it (OSError when it cannot); .folder is the mount point
    .release()             aborts the connection, so that every thread waiting on it returns, and detaches it
    waits_on_fuse(pid)     whether a thread of the process waits for an answer of a FUSE daemon
"""

import ctypes
import ctypes.util
import errno
import os
import struct
import tempfile
import threading

FUSE_GETATTR, FUSE_INIT = 3, 26
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
MNT_DETACH = 2


class HungFilesystem:
    """A FUSE mount whose daemon answers INIT and the root's GETATTR, and never anything else: a lookup of a name
    under it keeps the calling thread in the kernel until the connection is aborted."""

    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.folder = tempfile.mkdtemp(prefix="quorvan-hostile-fuse-")
        self.device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % self.device
        if self.libc.mount(b"quorvan-hung", self.folder.encode(), b"fuse", 0, options.encode()) != 0:
            failure = ctypes.get_errno()
            os.close(self.device)
            os.rmdir(self.folder)
            raise OSError(failure, "mounting FUSE: " + os.strerror(failure))
        self.answering = threading.Thread(target=self.answer, daemon=True)
        self.answering.start()

    def answer(self):
        while True:
            try:
                request = os.read(self.device, 1 << 20)
            except OSError as error:
                if error.errno == errno.EINTR:
                    continue
                return  # aborted or unmounted
            length, opcode, unique, node, *_ = IN_HEADER.unpack_from(request)
            if opcode == FUSE_INIT:
                major, minor, readahead, _ = struct.unpack_from("<IIII", request, IN_HEADER.size)
                body = struct.pack("<IIIIHHIIHHII24x", 7, min(minor, 31), readahead, 0, 16, 12, 4096, 1, 1, 0, 0, 0)
            elif opcode == FUSE_GETATTR and node == 1:
                attr = struct.pack("<QQQQQQIIIIIIIIII", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
                body = struct.pack("<QII", 3600, 0, 0) + attr
            else:
                continue  # never answered
            os.write(self.device, OUT_HEADER.pack(OUT_HEADER.size + len(body), 0, unique) + body)

    def connection(self):
        """The mount's connection number under /sys/fs/fuse/connections: the minor of its device, from mountinfo
        (a stat of the mount would ask the filesystem)."""
        with open("/proc/self/mountinfo") as mounts:
            for line in mounts:
                fields = line.split()
                if fields[4] == self.folder:
                    return int(fields[2].split(":")[1])
        return None

    def release(self):
        """Aborts the connection, so that every thread waiting on it returns, and detaches the mount. Once."""
        if self.device is None:
            return
        connections = "/sys/fs/fuse/connections"
        if os.path.isdir(connections) and not os.listdir(connections):
            self.libc.mount(b"fusectl", connections.encode(), b"fusectl", 0, None)
        number = self.connection()
        if number is not None:
            try:
                with open(os.path.join(connections, str(number), "abort"), "w") as abort:
                    abort.write("1")
            except OSError:
                pass
        self.libc.umount2(self.folder.encode(), MNT_DETACH)
        self.answering.join(5)
        os.close(self.device)
        self.device = None
        os.rmdir(self.folder)


def waits_on_fuse(pid):
    """Whether a thread of the process waits for an answer of a FUSE daemon."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as wchan:
                if wchan.read() == "request_wait_answer":
                    return True
        except OSError:
            pass
    return False
