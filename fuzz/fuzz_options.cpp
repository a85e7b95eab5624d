// The option form's parser on any command line: the input splits at NUL
// bytes into arguments. A parse that succeeds describes a run that can
// start, and every input is one of the arguments as given.
#include "command_line/options.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace fracenhance::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"fracenhance"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    (void)uses_option_form(argc, argv.data());
    Options options;
    std::string error;
    const bool ok = parse_options(argc, argv.data(), options, error);
    if (ok != error.empty())
        std::abort();
    if (!ok || options.help || options.version)
        return 0;
    if (options.inputs.empty() || (options.fixed && options.adaptive) ||
        (!options.output.empty() && (options.inputs.size() != 1 || !options.output_dir.empty())) ||
        (options.fixed && !(std::isfinite(options.alpha) && options.alpha > 0.0f)) ||
        (options.depth != 8 && options.depth != 16) || options.jobs < 0)
        std::abort();
    for (const std::string& input : options.inputs) {
        bool given = false;
        for (int i = 1; i < argc; ++i)
            given = given || input == words[static_cast<std::size_t>(i)];
        if (!given || (input == "-" && options.output.empty()))
            std::abort();
    }
    return 0;
}
