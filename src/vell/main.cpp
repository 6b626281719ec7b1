#include <string>
#include <vector>

#include "vell/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return vell::cli::run(argc > 0 && argv[0] ? argv[0] : "vell", args);
}
