// What each subcommand does: one engine operation (or the server start),
// then one result line on standard output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"

namespace corvane {

void RunStatus(const FlagValues& flags);
void RunProxy(const FlagValues& flags);
void RunPac(const FlagValues& flags);
void RunDisable(const FlagValues& flags);
void RunServer(const FlagValues& flags);
// Prints every change to the settings until SIGINT or SIGTERM (watch.cc);
// the exit status: 1 when it could not start.
int RunWatch(const FlagValues& flags);
// restore FILE, or - for standard input: the first word after the command.
void RunRestore(const std::vector<std::string>& words);

// A --check-interval: whole seconds from 1 to a year.
Result<std::chrono::seconds> ParseCheckInterval(std::string_view text);

}  // namespace corvane
