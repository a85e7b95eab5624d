// Replacing a file so that it is either the old file or the complete new
// one, never a part of it.
#pragma once

#include <functional>
#include <string>

namespace fracenhance::io {

// Writes a new file called name: write_contents(fd) writes every byte to a
// temporary file made next to the file being replaced; it is then synced,
// closed and only then renamed over it. On any failure (write_contents
// returning false included) the temporary file is removed and an existing
// file called name is left exactly as it was. A new file gets 0666 less the
// umask; a replaced file keeps its mode. A symbolic link called name is
// followed, as fopen would, unless links says to replace the link itself.
// On failure errno tells why.
enum class LinkAtName { Follow, Replace };
bool replace_file(const std::string& name, const std::function<bool(int fd)>& write_contents,
                  LinkAtName links = LinkAtName::Follow);

} // namespace fracenhance::io
