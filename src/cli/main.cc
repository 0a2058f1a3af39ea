// corvane: reads and changes the system proxy settings of the machine's
// network services.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
  corvane::FlagValues flags;
  std::unique_ptr<cli::Command> root = corvane::BuildCommandTree(flags);
  corvane::Status status = cli::Execute(*root, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!status) {
    std::cout << status.error().text() << '\n';
    std::cout.flush();
    return 1;
  }
  std::cout.flush();
  return flags.exit_status;
}
