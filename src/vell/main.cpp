#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/system.hpp"
#include "vell/cli.hpp"

int main(int argc, char** argv) {
    // The tool's output is bytes: JSON and texts exactly as written, into a pipe or a file, on
    // every platform. A console is given the same text as UTF-16, which it shows right whatever
    // its code page; `console` outlives everything written.
    vell::platform::use_binary_standard_streams();
    const vell::platform::ConsoleText console;
    // Ctrl-C, a closed terminal or a SIGTERM now stops the git that runs and everything after it,
    // and vell ends through its ordinary paths (cli::run gives the status). Where the system
    // refuses the handlers, its default actions stand, as for any program.
    (void)vell::platform::install_interrupt_handlers();
    auto args = vell::platform::command_line_arguments(argc, argv);
    const std::string argv0 = args.empty() ? "vell" : args.front();
    if (!args.empty()) args.erase(args.begin());
    return vell::cli::run(argv0, args);
}
