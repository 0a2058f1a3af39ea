// The made-up tool of fake_cli.h as a program, for the completion scripts
// to call back: run it under the name "tool".
#include <iostream>

#include "fake_cli.h"

int main(int argc, char** argv) {
  FakeCli cli;
  corvane::Status s = cli::Execute(cli.root, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!s) {
    std::cout << s.error().text() << '\n';
    return 1;
  }
  return 0;
}
