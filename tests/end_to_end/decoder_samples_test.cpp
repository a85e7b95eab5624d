// The decoded samples reach the tool straight from the decoder child's
// memory where the kernel lets the tool read it, and through the pipe where
// it does not (a container's syscall filter, a kernel without the call, a
// stricter ptrace policy): the same report and the same files either way.
#include "end_to_end/tool_runner.hpp"

#include <gtest/gtest.h>

#ifdef FRACENHANCE_HAVE_SECCOMP
#include <seccomp.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <map>
#include <string>
#include <vector>

using namespace tool_test;

namespace {

#ifdef FRACENHANCE_HAVE_SECCOMP
// Makes process_vm_readv fail with error in this process and all it starts.
void refuse_reading_other_processes(int error)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), SCMP_SYS(process_vm_readv), 0) != 0 ||
        seccomp_load(filter) != 0)
        ::_exit(125);
    seccomp_release(filter);
}
#endif

// Every file under dir by its relative path, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    return files;
}

// The report without its timing.
std::vector<std::string> report_without_time(const std::string& out)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines(out))
        if (line.rfind("Elapsed:", 0) != 0)
            kept.push_back(line);
    return kept;
}

TEST(DecoderSamples, ThroughThePipeWhenTheToolMayNotReadTheChildsMemory)
{
#ifndef FRACENHANCE_HAVE_SECCOMP
    GTEST_SKIP() << "needs libseccomp to refuse process_vm_readv";
#else
    const fs::path fixtures(FIXTURES_DIR);
    // A JPEG (the decoder's huge-page heap), a TIFF (its own decoder) and
    // 16-bit samples.
    const std::vector<std::vector<std::string>> runs = {
        {(fixtures / "formats/baseline.jpg").string(), "0.6"},
        {(fixtures / "tiff/grey8.tif").string(), "0"},
        {"--depth=16", "-d", "out", (fixtures / "tiff/grey16.png").string()},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const ScratchDir direct_dir;
        const ToolRun direct = run_tool(args, direct_dir.cwd());
        ASSERT_TRUE(exited_with(direct, 0)) << describe(direct);
        for (const int error : {EPERM, ENOSYS}) {
            SCOPED_TRACE(error);
            const ScratchDir piped_dir;
            RunOptions options;
            options.before_exec = [error] { refuse_reading_other_processes(error); };
            const ToolRun piped = run_tool(args, piped_dir.cwd(), options);
            ASSERT_TRUE(exited_with(piped, 0)) << describe(piped);
            EXPECT_EQ(piped.err, direct.err);
            EXPECT_EQ(report_without_time(piped.out), report_without_time(direct.out));
            EXPECT_EQ(files_under(piped_dir.cwd()), files_under(direct_dir.cwd()));
        }
    }
#endif
}

} // namespace
