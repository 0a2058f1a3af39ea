#include "engine/networksetup.h"

#include "engine/process.h"
#include "engine/tool_output.h"

namespace corvane {

Result<std::string> RunNetworksetup(const std::vector<std::string>& args) {
  Result<ProcessExit> ended = RunToExit("networksetup", args, Output::kCapture);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (Status judged = JudgeToolRun(ended->output, ended->exit_status, ExitStatusError(*ended)); !judged)
    return std::unexpected(std::move(judged.error()));
  return std::move(ended->output);
}

}  // namespace corvane
