// The option form of the command line, from parsing to the exit status.
#pragma once

#include "run_pipeline/enhance_image.hpp"
#include "command_line/options.hpp"

#include <string>
#include <vector>

namespace fracenhance::cli {

// Runs a command line for which uses_option_form holds; returns the exit
// status.
int run_option_form(int argc, char** argv);

// The input and output of each image: the output at --output, else
// STEM_enhanced.png in --output-dir or the working directory. False, with
// the one-line message, when two images would write the same file or an
// image would replace another image's input.
bool plan_tasks(const Options& options, std::vector<ImageTask>& tasks, std::string& error);

} // namespace fracenhance::cli
