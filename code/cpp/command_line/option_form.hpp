// The option form of the command line, from parsing to the exit status.
#pragma once

#include "run_pipeline/enhance_image.hpp"
#include "command_line/options.hpp"

#include <string>
#include <vector>

namespace fracenhance::cli {

// Runs a command line for which uses_option_form holds; returns the exit
// status. closed_at_start: bit fd set for each standard descriptor that
// was closed when the tool started (it holds /dev/null since), so that no
// result is written there.
int run_option_form(int argc, char** argv, unsigned closed_at_start);

// Runs a line without options for which names_many_inputs holds: every
// argument an input ("-" the file ./-), each result STEM_enhanced.png in
// the working directory, adaptive, as the option form would with no option.
int run_many_inputs(int argc, char** argv, unsigned closed_at_start);

// The input and output of each image: the output at --output, else
// STEM_enhanced.png in --output-dir or the working directory. False, with
// the one-line message, when two images would write the same file or an
// image would replace an input: its name, or the file it reads (links
// followed) where the output's own entry is that file.
bool plan_tasks(const Options& options, std::vector<ImageTask>& tasks, std::string& error);

} // namespace fracenhance::cli
