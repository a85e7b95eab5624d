// Loading images in a helper process forked before the job threads start.
//
// Every load forks a decoder child. Forked from a large process whose
// threads keep writing their planes, each fork makes the kernel copy the
// page tables and then every page first written while the child lives,
// with a TLB flush on every core: several jobs lose a third of their time
// to it. A small single-threaded loader process forks the decoder children
// instead and passes the checked pixels on.
#pragma once

#include <fracenhance/image.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fracenhance::cli {

// What a load gives: the grey bytes, or why there are none.
struct LoadedImage {
    std::int32_t width = 0, height = 0;
    BytePlane pixels;
    std::string reason; // on failure, the --verbose text
};

// Loads path in this process (through the confined decoder child). False
// on any failure, with the reason set.
bool load_input(const std::string& path, LoadedImage& image);

struct LoaderProcess {
    pid_t pid = -1;
    int socket = -1;
};

// Forks the loader process; false when it cannot be made (then load in
// this process). Call before any other thread starts.
bool start_loader_process(LoaderProcess& loader);

// load_input run by the loader process. A loader that fails or sends
// anything malformed fails the load.
bool load_through(LoaderProcess& loader, const std::string& path, LoadedImage& image);

// Ends the loader process and reaps it.
void stop_loader_process(LoaderProcess& loader);

} // namespace fracenhance::cli
