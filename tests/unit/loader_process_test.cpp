// The loader process gives exactly what loading here gives, failures and
// their reasons included, and a loader that dies costs no image.
#include "command_line/loader_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

using namespace fracenhance::cli;

namespace {

TEST(LoaderProcess, SameImagesAndReasonsAsLoadingHere)
{
    LoaderProcess loader;
    ASSERT_TRUE(start_loader_process(loader));
    for (const std::string& path : {std::string(SAMPLES_DIR "/camera.png"), std::string(FORMATS_DIR "/tiny.gif"),
                                   std::string(SAMPLES_DIR "/README.md"), std::string("/no/such/file")}) {
        SCOPED_TRACE(path);
        LoadedImage here, there;
        EXPECT_EQ(load_input(path, here), load_through(loader, path, there));
        EXPECT_EQ(here.width, there.width);
        EXPECT_EQ(here.height, there.height);
        EXPECT_TRUE(here.pixels == there.pixels);
        EXPECT_EQ(here.reason, there.reason);
    }
    EXPECT_GT(loader.pid, 0);

    // Killed, it is replaced by loading here.
    ::kill(loader.pid, SIGKILL);
    LoadedImage image;
    EXPECT_TRUE(load_through(loader, SAMPLES_DIR "/camera.png", image));
    EXPECT_EQ(image.width, 512);
    EXPECT_EQ(loader.pid, -1);
    stop_loader_process(loader);
}

} // namespace
