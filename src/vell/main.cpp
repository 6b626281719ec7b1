#include <string>
#include <vector>

#include "platform/system.hpp"
#include "vell/cli.hpp"

int main(int argc, char** argv) {
    // The tool's output is bytes: JSON and texts exactly as written, on every platform.
    vell::platform::use_binary_standard_streams();
    auto args = vell::platform::command_line_arguments(argc, argv);
    const std::string argv0 = args.empty() ? "vell" : args.front();
    if (!args.empty()) args.erase(args.begin());
    return vell::cli::run(argv0, args);
}
