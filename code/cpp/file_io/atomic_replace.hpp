// Replacing a file so that it is either the old file or the complete new
// one, never a part of it.
#pragma once

#include <functional>
#include <string>

namespace fracenhance::io {

// Writes a new file called name: write_contents(fd) writes every byte to a
// temporary file made in name's own directory, hidden and named
// ".fracenhance-" and six random characters, mode 0600 until it is whole;
// it is then synced, given its mode, closed and only then renamed over
// name. On any failure (write_contents returning
// false included) the temporary file is removed and an existing file called
// name is left exactly as it was; a terminating signal removes it too. A
// symbolic link called name is replaced by the new file, its target left
// untouched wherever it leads. A new file gets 0666 less the umask; a
// replaced file keeps its permission bits (0777), never its special bits,
// and when root replaces another user's file, its owner and group.
// On failure errno tells why.
bool replace_file(const std::string& name, const std::function<bool(int fd)>& write_contents);

} // namespace fracenhance::io
