// Starting and ending a confined child process of the loader: the decoder,
// and the reader of a TIFF's carried tags.
#pragma once

#include <sys/types.h>

#include <functional>

namespace fracenhance::io {

// Forks a child that runs in_child, which ends it with end_child. The child
// starts with the default handling of the terminating signals and dies
// with the process that waits for it, even one killed outright; the parent
// notes it for those signals (forget_decoder_child(slot) once reaped).
// -1 when the fork fails.
pid_t fork_decoder_child(const std::function<void()>& in_child, int& slot);

// Ends the child at once: no atexit handlers, no flushing of the stdio
// buffers copied from the parent, and no sanitizer exit hooks, which would
// need calls the allow-list forbids.
[[noreturn]] void end_child(int status);

} // namespace fracenhance::io
