// Runs a program under the system call policy of the packaged system unit, since systemd cannot be asked to
// (it is not PID 1 here):
//   quorvan-sandbox [--refuse CALL]... PROGRAM [ARGUMENTS...]
// - SystemCallFilter=@system-service ~@privileged, SystemCallErrorNumber=EPERM: the allow-list generated from
//   systemd-analyze at build time; any other call fails with EPERM;
// - RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6: socket() of another family fails;
// - RestrictNamespaces=yes: clone with a namespace flag, unshare and setns fail; clone3, whose flags a filter
//   cannot read, reports ENOSYS so that callers fall back to clone, as systemd does;
// - SystemCallArchitectures=native: only the native ABI (libseccomp's default);
// - NoNewPrivileges=yes, CapabilityBoundingSet= (empty).
// The environment is passed on as it is (NOTIFY_SOCKET, LISTEN_*), and the process keeps its pid. Each --refuse
// leaves one more call out, as a container's own filter may (Docker's default leaves io_uring out).

#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "system_service_syscalls.hpp"

namespace {

[[noreturn]] void fail(const char* what, int error) {
    std::fprintf(stderr, "quorvan-sandbox: %s: %s\n", what, std::strerror(error));
    std::exit(125);
}

void check(int result, const char* what) {
    // libseccomp returns -errno; prctl returns -1 with errno.
    if (result < 0) fail(what, result == -1 ? errno : -result);
}

// What the system unit's empty CapabilityBoundingSet= does: no capability can be had again, even by root's exec.
void drop_capabilities() {
    int last = CAP_LAST_CAP;
    if (std::ifstream known("/proc/sys/kernel/cap_last_cap"); known) known >> last;
    for (int capability = 0; capability <= last; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) fail("PR_CAPBSET_DROP", errno);
    check(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), "PR_CAP_AMBIENT_CLEAR_ALL");
}

// `refused`: calls left out of the unit's list, as a container's own filter may leave them out.
void install_filter(const std::vector<std::string_view>& refused) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) fail("seccomp_init", ENOMEM);
    constexpr std::string_view restricted[] = {"socket", "clone", "clone3", "unshare", "setns"};
    for (const char* name : system_service_syscalls) {
        bool special = false;
        for (const std::string_view other : restricted) special = special || other == name;
        for (const std::string_view other : refused) special = special || other == name;
        if (special) continue;
        const int number = seccomp_syscall_resolve_name(name);
        // Names of calls that this architecture lacks (the 32-bit variants, say) are skipped, as systemd does.
        if (number == __NR_SCMP_ERROR) continue;
        check(seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0), name);
    }
    for (const scmp_datum_t family : {AF_UNIX, AF_INET, AF_INET6})
        check(seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, family)), "socket");
    constexpr scmp_datum_t namespace_flags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                             CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWTIME;
    check(seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, namespace_flags, 0)),
          "clone");
    check(seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), "clone3");
    check(seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1), "no new privileges");
    check(seccomp_load(filter), "seccomp_load");
    seccomp_release(filter);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> refused;
    int first = 1;
    while (first + 1 < argc && std::string_view(argv[first]) == "--refuse") {
        refused.emplace_back(argv[first + 1]);
        first += 2;
    }
    if (first >= argc) {
        std::fputs("usage: quorvan-sandbox [--refuse CALL]... PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    drop_capabilities();
    check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "PR_SET_NO_NEW_PRIVS");
    install_filter(refused);
    ::execvp(argv[first], argv + first);
    fail(argv[first], errno);
}
