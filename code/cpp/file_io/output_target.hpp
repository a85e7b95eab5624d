// Where a result goes: a file replaced as a whole, an open descriptor, or a
// device written in place. Decided from the name before any work, so that
// an output that cannot be written costs no decoding.
#pragma once

#include <functional>
#include <string>

namespace fracenhance::io {

enum class OutputKind {
    Replace,    // a file made or replaced through replace_file
    Descriptor, // an open descriptor of the tool: "-", /dev/stdout, /dev/fd/N
    Device,     // a character device or a FIFO, opened and written as it is
};

struct OutputTarget {
    OutputKind kind = OutputKind::Replace;
    std::string name; // as the user gave it, for the messages
    int fd = -1;      // Descriptor only
};

// The classic target: name replaced through replace_file, whatever it is.
OutputTarget replaced_file(const std::string& name);

// Decides where name writes; false with the reason in plain words when it
// cannot be written at all:
//   "-", /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N, /proc/self/fd/N
//     write to that descriptor of the tool, which must be open for
//     writing; closed_at_start has bit fd set for each of 0, 1 and 2 that
//     was closed when the tool started (it holds /dev/null since);
//   a character device or FIFO is opened and written in place (/dev/null,
//     a named pipe);
//   a block device, socket or directory: "not a regular file";
//   no file is ever made or replaced on the /dev, /proc or /sys file
//     systems: links there are followed to the device they name;
//   anything else (a regular file, a link, no entry yet) is replaced,
//     links never followed; its directory must exist and be writable, and
//     a file already there must be writable by this user.
bool resolve_output(const std::string& name, unsigned closed_at_start, OutputTarget& target, std::string& reason);

// Writes through write_contents(fd) to the target: all of it or false with
// errno set. A replaced file is either the old file or the whole new one.
bool write_output(const OutputTarget& target, const std::function<bool(int fd)>& write_contents);

} // namespace fracenhance::io
