// corvane's command tree: the commands, their flags and their actions.
#pragma once

#include "engine/read.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/parser/command.h"

namespace corvane {

// The parsed flag values: written by the parser before an action runs and
// only read after that.
struct FlagValues {
  bool only_active_device = false;
  std::string device;
  std::string server;
  std::string bypass;
  std::string url;
  std::string listen;
  std::string group;
  std::string log_file;
  bool all = false;        // status --all
  std::string state_dir;    // server --state-dir
  std::string tool_timeout; // server --tool-timeout
  std::string watch_file;      // watch and server --watch-file
  std::string check_interval;  // watch and server --check-interval, in seconds
  bool initial = false;        // watch --initial
  std::vector<std::string> allow_clients;  // server --allow-client, each one given
  std::string allow_clients_file;

  // Not a flag: what the program exits with, when its command says (watch).
  int exit_status = 0;
};

// Builds the root command `corvane` with its subcommands and flags; the
// actions read `flags`, which must outlive the tree. Completing a --device
// value lists the services through `engine`.
std::unique_ptr<cli::Command> BuildCommandTree(FlagValues& flags, Engine engine = ProcessEngine());

}  // namespace corvane
