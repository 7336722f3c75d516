"""Filesystems that do not answer, made without any FUSE library: /dev/fuse, mount(2) and the daemon's answers
written by hand. A request a daemon never answers keeps the calling thread in the kernel until the connection is
aborted, and once the daemon has read the request not even SIGKILL ends that thread before. Needs root and /dev/fuse.

    HungFilesystem()       mounts one that answers INIT and the root's attributes, and nothing ever again: a lookup
                           of a name under it never returns (OSError when it cannot be mounted); .folder is the mount
                           point
    AccessHungFilesystem(name, content)
                           mounts one that serves a single regular file, `name`, mode 0755, with the given bytes: it
                           answers what an open, a read and a stat of it need, and never an access check (ACCESS,
                           what access(2) and faccessat(2) ask); .folder as above, .path the file's path, .unanswered
                           the opcodes it has left unanswered so far
    .release()             aborts the connection, so that every thread waiting on it returns, and detaches it
    waits_on_fuse(pid)     whether a thread of the process waits for an answer of a FUSE daemon
"""

import ctypes
import ctypes.util
import errno
import os
import stat
import struct
import tempfile
import threading

(FUSE_LOOKUP, FUSE_FORGET, FUSE_GETATTR, FUSE_OPEN, FUSE_READ, FUSE_RELEASE, FUSE_FLUSH, FUSE_INIT, FUSE_ACCESS,
 FUSE_INTERRUPT, FUSE_BATCH_FORGET) = 1, 2, 3, 14, 15, 18, 25, 26, 34, 36, 42
TAKE_NO_ANSWER = (FUSE_FORGET, FUSE_INTERRUPT, FUSE_BATCH_FORGET)  # the kernel expects no answer to these
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
READ_IN = struct.Struct("<QQI")  # fh, offset, size: the start of fuse_read_in
MNT_DETACH = 2
ROOT = 1
VALID_SECONDS = 3600  # how long the kernel may keep a lookup or attributes before it asks again


def attributes(node, mode, size, links):
    """A fuse_attr: owned by root, every time 0."""
    return ATTR.pack(node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, links, 0, 0, 0, 4096, 0)


class FuseMount:
    """A FUSE mount at a fresh folder whose daemon, a thread, answers INIT itself and every other request with what
    answer() gives for it. The filesystems below say what they answer."""

    def __init__(self, source):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.unanswered = []
        self.folder = tempfile.mkdtemp(prefix="quorvan-hostile-fuse-")
        self.device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % self.device
        if self.libc.mount(source, self.folder.encode(), b"fuse", 0, options.encode()) != 0:
            failure = ctypes.get_errno()
            os.close(self.device)
            os.rmdir(self.folder)
            raise OSError(failure, "mounting FUSE: " + os.strerror(failure))
        self.answering = threading.Thread(target=self.serve, daemon=True)
        self.answering.start()

    def answer(self, opcode, node, request):
        """The answer to one request: the body of a success, an errno (an error), or None (never answered)."""
        raise NotImplementedError

    def serve(self):
        while True:
            try:
                request = os.read(self.device, 1 << 20)
            except OSError as error:
                if error.errno == errno.EINTR:
                    continue
                return  # aborted or unmounted
            length, opcode, unique, node, *_ = IN_HEADER.unpack_from(request)
            if opcode in TAKE_NO_ANSWER:
                continue
            if opcode == FUSE_INIT:
                major, minor, readahead, _ = struct.unpack_from("<IIII", request, IN_HEADER.size)
                answer = struct.pack("<IIIIHHIIHHII24x", 7, min(minor, 31), readahead, 0, 16, 12, 4096, 1, 1, 0, 0, 0)
            else:
                answer = self.answer(opcode, node, request[IN_HEADER.size:length])
            if answer is None:
                self.unanswered.append(opcode)
                continue
            error, body = (-answer, b"") if isinstance(answer, int) else (0, answer)
            try:
                os.write(self.device, OUT_HEADER.pack(OUT_HEADER.size + len(body), error, unique) + body)
            except OSError:
                pass  # the request was interrupted and is gone, or the connection was aborted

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


ROOT_ATTRIBUTES = struct.pack("<QII", VALID_SECONDS, 0, 0) + attributes(ROOT, stat.S_IFDIR | 0o755, 0, 2)


class HungFilesystem(FuseMount):
    """A FUSE mount whose daemon answers INIT and the root's GETATTR, and never anything else: a lookup of a name
    under it keeps the calling thread in the kernel until the connection is aborted."""

    def __init__(self):
        super().__init__(b"quorvan-hung")

    def answer(self, opcode, node, request):
        return ROOT_ATTRIBUTES if opcode == FUSE_GETATTR and node == ROOT else None


class AccessHungFilesystem(FuseMount):
    """A FUSE mount that serves one regular file, mode 0755, with the given bytes, and never answers ACCESS: an open,
    a read or a stat of the file returns, an access check of it (by its path or by an open descriptor) keeps the
    calling thread in the kernel until the connection is aborted."""

    FILE = 2

    def __init__(self, name, content):
        self.name, self.content = name.encode(), content
        self.file_attributes = attributes(self.FILE, stat.S_IFREG | 0o755, len(content), 1)
        super().__init__(b"quorvan-access-hung")
        self.path = os.path.join(self.folder, name)

    def answer(self, opcode, node, request):
        if opcode == FUSE_ACCESS:
            return None
        if opcode == FUSE_LOOKUP:
            if node != ROOT or request.rstrip(b"\0") != self.name:
                return errno.ENOENT
            return struct.pack("<QQQQII", self.FILE, 0, VALID_SECONDS, VALID_SECONDS, 0, 0) + self.file_attributes
        if opcode == FUSE_GETATTR:
            if node == ROOT:
                return ROOT_ATTRIBUTES
            return struct.pack("<QII", VALID_SECONDS, 0, 0) + self.file_attributes
        if opcode == FUSE_OPEN and node == self.FILE:
            return struct.pack("<QII", 0, 0, 0)  # file handle 0, no open flags
        if opcode == FUSE_READ and node == self.FILE:
            _, offset, size = READ_IN.unpack_from(request)
            return self.content[offset:offset + size]
        if opcode in (FUSE_FLUSH, FUSE_RELEASE):
            return b""
        return errno.ENOSYS  # the kernel does without whatever else it asks (xattrs, statfs, lseek...)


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
