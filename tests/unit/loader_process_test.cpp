// The loader process gives exactly what loading here gives, at both
// depths, failures with their reasons and notes included, and a loader
// that dies costs no image.
#include "run_pipeline/loader_process.hpp"

#include "resource_limits/resource_limits.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace fracenhance::cli;

namespace {

TEST(LoaderProcess, SameImagesReasonsAndNotesAsLoadingHere)
{
    LoaderProcess loader;
    ASSERT_TRUE(start_loader_process(loader));
    const struct {
        std::string path;
        int depth;
    } cases[] = {
        {SAMPLES_DIR "/camera.png", 8},         {FORMATS_DIR "/tiny.gif", 8},
        {FIXTURES_DIR "/tiff/grey16_tiles_deflate.tif", 16}, {FIXTURES_DIR "/tiff/grey16_tiles_deflate.tif", 8},
        {FIXTURES_DIR "/tiff/two_pages.tif", 16},        {FIXTURES_DIR "/tiff/truncated.tif", 16},
        {SAMPLES_DIR "/README.md", 8},          {"/no/such/file", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " at " + std::to_string(c.depth));
        // Each path is loaded in this process and through the loader. One loader serves the whole
        // table, so a failed load must leave it usable for the next case.
        const LoadedImage here = load_input(c.path, c.depth);
        const LoadedImage there = load_through(loader, c.path, c.depth);
        EXPECT_EQ(here.ok, there.ok);
        EXPECT_EQ(here.image.width, there.image.width);
        EXPECT_EQ(here.image.height, there.image.height);
        EXPECT_TRUE(here.image.bytes == there.image.bytes);
        EXPECT_TRUE(here.image.words == there.image.words);
        // Words are filled exactly when a load succeeds at depth 16; a failed load leaves them
        // empty at either depth.
        EXPECT_EQ(here.image.words.empty(), !here.ok || c.depth == 8);
        EXPECT_EQ(here.reason, there.reason);
        EXPECT_EQ(here.note, there.note);
    }
    EXPECT_EQ(load_input("/no/such/file", 8).reason, "No such file or directory");
    // The failing inputs above must be answered without costing the process, so it still has a
    // pid.
    EXPECT_GT(loader.pid, 0);

    // Killed, it is replaced by loading here.
    ::kill(loader.pid, SIGKILL);
    // The death of the process has to be noticed during this call, which then loads in this
    // process and sets pid to -1. The caller sees an ordinary result.
    const LoadedImage image = load_through(loader, SAMPLES_DIR "/camera.png", 8);
    EXPECT_TRUE(image.ok);
    EXPECT_EQ(image.image.width, 512);
    EXPECT_EQ(loader.pid, -1);
    // Stopping also has to accept a loader whose process is already gone, as here with pid -1.
    stop_loader_process(loader);
}

TEST(LoaderProcess, DecoderClaimIsDecidedHereBeforeAnyDecoding)
{
    LoaderProcess loader;
    ASSERT_TRUE(start_loader_process(loader));
    const std::string camera = SAMPLES_DIR "/camera.png";
    const LoadedImage plain = load_input(camera, 8);
    for (const bool through_loader : {false, true}) {
        SCOPED_TRACE(through_loader ? "through the loader" : "here");
        std::vector<fracenhance::io::DecoderClaim> claims;
        std::vector<pid_t> asked_in;
        bool go = true;
        // The lambda holds go and both vectors by reference, so changing go later alters the
        // answer without building a new callback. The recorded pid shows where the question was
        // answered; pushes made in another process would not reach these vectors.
        const fracenhance::io::AdmitClaim admit = [&](const fracenhance::io::DecoderClaim& claim) {
            claims.push_back(claim);
            asked_in.push_back(::getpid());
            return go;
        };
        const auto load = [&] {
            return through_loader ? load_through(loader, camera, 8, admit) : load_input(camera, 8, admit);
        };
        const LoadedImage admitted = load();
        EXPECT_TRUE(admitted.ok);
        EXPECT_TRUE(admitted.image.bytes == plain.image.bytes);
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_EQ(claims[0].width, 512);
        EXPECT_EQ(claims[0].height, 512);
        // At least the grey result, at most what the address-space limit allows.
        EXPECT_GE(claims[0].peak_bytes, 512u * 512u);
        EXPECT_LE(claims[0].peak_bytes, fracenhance::limits::decode_address_space(512 * 512, 0, 0));
        EXPECT_EQ(asked_in[0], ::getpid());

        go = false;
        const LoadedImage refused = load();
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.failure, fracenhance::io::LoadFailure::NotAdmitted);
        EXPECT_TRUE(refused.image.bytes.empty());
        // One claim comes from each load. A refusal must not lead to a second attempt here, which
        // would ask again and make three.
        EXPECT_EQ(claims.size(), 2u);
    }
    EXPECT_GT(loader.pid, 0) << "a refused claim is no broken loader";
    stop_loader_process(loader);
}

} // namespace
