/*
 * Hands the arguments to command_line_main and returns its result as exit status.
 */
#include "command_line.hpp"

int main(int argc, char** argv)
{
    return command_line_main(argc, argv);
}
