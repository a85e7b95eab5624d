// Scratch directories and whole-file reads and writes, for every test that
// touches the file system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// The names in dir, sorted.
std::vector<std::string> names_in(const fs::path& dir);

// A directory under /tmp with a working directory cwd inside it, so that
// inputs can also lie beside it ("../x"); removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& root() const { return root_; }
    const fs::path& cwd() const { return cwd_; }

private:
    fs::path root_, cwd_;
};

} // namespace tool_test
