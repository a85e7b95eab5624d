#include "command_line/command_line.hpp"

int main(int argc, char** argv)
{
    return fracenhance::cli::command_line_main(argc, argv);
}
