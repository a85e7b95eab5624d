// Brief waits for the OpenMP runtime's threads. The runtime reads
// GOMP_SPINCOUNT once, while the libraries start, before main; its default
// spins for some hundred thousand rounds at every wait, long enough to keep
// a CPU from a thread that has work on a busy machine, and a third of an
// idle run's CPU time. A thousand rounds still bridge the short gaps
// between the loops of one step.
//
// Nothing of this program runs early enough to set the variable: the C
// library's start-up puts back the environment the process was given after
// the executable's own pre-initialisation, and before the runtime reads it.
// So the executable defines getenv itself, which the libraries' lookups
// reach before the C library's: it answers as the C library would, and for
// GOMP_SPINCOUNT, when neither it nor OMP_WAIT_POLICY is set, a brief
// count. The environment itself is not changed, so no program this one
// starts inherits the setting.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

const char* const kBriefSpinCount = "1000";

char* environment_value(const char* name)
{
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    return nullptr;
}

} // namespace

extern "C" char* getenv(const char* name) noexcept
{
    char* value = environment_value(name);
    if (value || std::strcmp(name, "GOMP_SPINCOUNT") != 0 || environment_value("OMP_WAIT_POLICY"))
        return value;
    return const_cast<char*>(kBriefSpinCount);
}
