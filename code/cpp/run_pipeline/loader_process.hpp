// Loading images in a helper process forked before the job threads start.
//
// Every load forks a decoder child. Forked from a large process whose
// threads keep writing their planes, each fork makes the kernel copy the
// page tables and then every page first written while the child lives,
// with a TLB flush on every core: several jobs lose a third of their time
// to it. A small single-threaded loader process forks the decoder children
// instead and passes the checked pixels on.
#pragma once

#include "file_io/image_source.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fracenhance::cli {

// What a load gives: the grey bytes (depth 8) or words (depth 16), or why
// there are none.
struct LoadedImage {
    io::GreyImage image;
    bool ok = false;
    io::LoadFailure failure = io::LoadFailure::None;
    std::uint64_t memory_need = 0, memory_available = 0; // a foreseen shortage
    std::string reason; // on failure, the --verbose text
    std::string note;   // on success, what --verbose adds (pages skipped)
};

// Loads path ("-": standard input) at depth 8 or 16 in this process,
// through the confined decoder child, whose claim admit decides on.
LoadedImage load_input(const std::string& path, int depth, const io::AdmitClaim& admit = {});

struct LoaderProcess {
    pid_t pid = -1;
    int socket = -1;
};

// Forks the loader process; false when it cannot be made (then load in
// this process). Call before any other thread starts.
bool start_loader_process(LoaderProcess& loader);

// load_input run by the loader process; admit runs here, in this process,
// when the loader passes its decoder's claim on. A loader that fails or
// sends anything malformed is ended, and this load and all later ones
// through it run in this process.
LoadedImage load_through(LoaderProcess& loader, const std::string& path, int depth,
                         const io::AdmitClaim& admit = {});

// Ends the loader process and reaps it.
void stop_loader_process(LoaderProcess& loader);

} // namespace fracenhance::cli
