// The shell completion scripts that `completion <shell>` prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cli {

// The shells we write scripts for, in the order the completion command
// adds their subcommands.
std::span<const std::string_view> CompletionShells();

// The script for `shell` (one of CompletionShells()) for the program `prog`
// (the root command's name). It asks `prog` for candidates with the request
// of complete.h, without descriptions unless `descriptions`.
std::string CompletionScript(std::string_view shell, std::string_view prog, bool descriptions);

}  // namespace cli
