#pragma once

#include <string>
#include <vector>

namespace quillet {

// What the command line asks of the executable, read before anything needs a display so that any
// copy (an unpacked package, a portable folder) can be asked what it is. Besides its own options it
// lets through the options Qt reads itself (-display, -platform, -style, ...), which QApplication
// takes out of the arguments later.
struct CommandLine {
    enum class Action { run, help, version, usageError };
    Action action = Action::run;
    std::string error; // for usageError: what was wrong, one line
};

CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The text --help prints (and a usage error after its line), ending with a newline.
std::string commandLineUsage();

} // namespace quillet
