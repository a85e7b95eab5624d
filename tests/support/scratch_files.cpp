/*
 * Reads and writes whole files, lists directories and manages a temporary tree that lives as long
 * as its object. The constructor makes a unique root with cwd inside. The destructor gives the
 * owner full access to each directory before the walk descends into it, then deletes the tree.
 */
#include "support/scratch_files.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tool_test {

std::string read_file(const fs::path& path)
{
    // A file that cannot be opened yields an empty string, not an exception.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

ScratchDir::ScratchDir()
{
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char name[] = "/tmp/fracenhance-test-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    root_ = name;
    cwd_ = root_ / "cwd";
    fs::create_directory(cwd_);
}

ScratchDir::~ScratchDir()
{
    // Passing an error_code keeps filesystem errors from being thrown out of the destructor.
    std::error_code ignored;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

} // namespace tool_test
