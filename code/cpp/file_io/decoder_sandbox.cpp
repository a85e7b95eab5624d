#include "file_io/decoder_sandbox.hpp"

#include "file_io/sanitizer.hpp"
#include "resource_limits/resource_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#ifdef FRACENHANCE_HAVE_SECCOMP
#include <linux/futex.h>
#include <seccomp.h>
#endif

namespace fracenhance::io {

namespace {

bool lower_limit(int resource, rlim_t value)
{
    rlimit current{};
    if (::getrlimit(resource, &current) != 0)
        return false;
    const rlim_t soft = std::min(value, current.rlim_cur);
    const rlim_t hard = std::min(value, current.rlim_max);
    const rlimit lowered{std::min(soft, hard), hard};
    return ::setrlimit(resource, &lowered) == 0;
}

} // namespace

bool limit_decoder(std::int64_t pixels, std::uint64_t file_size, std::uint64_t pixels_per_byte,
                   std::uint64_t memory_available, std::uint64_t mapped)
{
    // The soft CPU limit ends the child with SIGXCPU, the hard one a second
    // later with SIGKILL should SIGXCPU be caught.
    const auto cpu = static_cast<rlim_t>(limits::decode_cpu_seconds(pixels, file_size, pixels_per_byte));
    rlimit current{};
    bool ok = ::getrlimit(RLIMIT_CPU, &current) == 0;
    if (ok) {
        const rlim_t hard = std::min<rlim_t>(cpu + 1, current.rlim_max);
        const rlimit lowered{std::min({cpu, current.rlim_cur, hard}), hard};
        ok = ::setrlimit(RLIMIT_CPU, &lowered) == 0;
    }
    ok = lower_limit(RLIMIT_CORE, 0) && ok;
#ifndef FRACENHANCE_ASAN
    // AddressSanitizer reserves terabytes of shadow memory up front, so the
    // address-space limit only applies to ordinary builds.
    static_assert(sizeof(rlim_t) >= sizeof(std::uint64_t), "rlim_t holds a byte count");
    ok = lower_limit(RLIMIT_AS, static_cast<rlim_t>(mapped + limits::decode_address_space(pixels, file_size, memory_available))) && ok;
#else
    (void)file_size;
    (void)memory_available;
    (void)mapped;
#endif
    return ok;
}

bool sandbox_built_in()
{
#ifdef FRACENHANCE_HAVE_SECCOMP
    return true;
#else
    return false;
#endif
}

#ifdef FRACENHANCE_HAVE_SECCOMP
namespace {

int allow_when_first_argument(scmp_filter_ctx filter, int call, scmp_datum_t value)
{
    scmp_arg_cmp equals{};
    equals.arg = 0;
    equals.op = SCMP_CMP_EQ;
    equals.datum_a = value;
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, 1, &equals);
}

} // namespace
#endif

bool install_decoder_syscall_filter(int file_fd, int result_fd, int reply_fd)
{
#ifdef FRACENHANCE_HAVE_SECCOMP
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return false;
    const auto file = static_cast<scmp_datum_t>(file_fd);
    const auto result = static_cast<scmp_datum_t>(result_fd);
    int rc = 0;
    rc |= allow_when_first_argument(filter, SCMP_SYS(read), file);
    rc |= allow_when_first_argument(filter, SCMP_SYS(lseek), file);
    rc |= allow_when_first_argument(filter, SCMP_SYS(fstat), file);
    rc |= allow_when_first_argument(filter, SCMP_SYS(newfstatat), file);
    rc |= allow_when_first_argument(filter, SCMP_SYS(write), result);
    // The parent's answer to the image record: the child waits in this read
    // until the parent has taken the samples from its memory or asks for
    // them through the pipe.
    rc |= allow_when_first_argument(filter, SCMP_SYS(read), static_cast<scmp_datum_t>(reply_fd));
    // Private futex wait and wake only: glibc wakes the waiters of every
    // pthread_once it completes (the unwinder's, when the first exception
    // is thrown, such as a bad_alloc the decoder catches) and ends the
    // process when the kernel refuses that.
    for (const scmp_datum_t op : {scmp_datum_t{FUTEX_WAIT_PRIVATE}, scmp_datum_t{FUTEX_WAKE_PRIVATE}}) {
        scmp_arg_cmp private_op{};
        private_op.arg = 1;
        private_op.op = SCMP_CMP_EQ;
        private_op.datum_a = op;
        rc |= seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(futex), 1, &private_op);
    }
#ifdef FRACENHANCE_ASAN
    // The sanitizer runtime needs a few more calls to end a crashing child
    // cleanly. Its report stays unwritten: a decoder crash is an ordinary
    // load failure, and the child's exit status already says so.
    for (const int call : {SCMP_SYS(sigaltstack), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(futex),
                           SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(tgkill), SCMP_SYS(sched_yield)})
        rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
#endif
    // Anonymous memory only: no descriptor (the low 32 bits of the fifth
    // argument, an int, are -1). A mapping of the input file, which on a
    // network or FUSE file system can wait on a server, would stall the
    // parent's copy of the samples from this process's memory.
    scmp_arg_cmp no_descriptor{};
    no_descriptor.arg = 4;
    no_descriptor.op = SCMP_CMP_MASKED_EQ;
    no_descriptor.datum_a = 0xffffffffu;
    no_descriptor.datum_b = 0xffffffffu;
    rc |= seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, &no_descriptor);
    for (const int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
                           SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(getrandom),
                           SCMP_SYS(clock_gettime)})
        rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    // getrlimit and setrlimit on this process only, as limit_decoder calls them.
    rc |= allow_when_first_argument(filter, SCMP_SYS(prlimit64), 0);
    rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(getrlimit), 0);
    rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(setrlimit), 0);
    const bool ok = rc == 0 && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
#else
    (void)file_fd;
    (void)result_fd;
    (void)reply_fd;
    return false;
#endif
}

} // namespace fracenhance::io
