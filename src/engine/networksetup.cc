#include "engine/networksetup.h"

#include <sys/wait.h>

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/process.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

constexpr const char* kTool = "networksetup";

}  // namespace

Status JudgeNetworksetupRun(const Subprocess& finished) {
  if (finished.wait_error) return std::unexpected(*finished.wait_error);
  const int exit_status = WIFEXITED(finished.wait_status) ? WEXITSTATUS(finished.wait_status) : -1;
  return JudgeToolRun(finished.output, exit_status, ExitOutcome(finished.wait_status));
}

Result<std::string> RunNetworksetup(const std::vector<std::string>& args) {
  Result<std::string> path = LookPath(kTool);
  if (!path) return std::unexpected(std::move(path.error()));
  Result<StartedChild> started = StartChild(*path, kTool, args);
  if (!started) return std::unexpected(std::move(started.error()));
  SubprocessSet one;
  one.Add(*started, 0);
  while (one.HasRunning()) {
    if (const int err = one.DoWork(); err != 0)
      return std::unexpected(Error::FromErrno("poll: " + ErrnoText(err), err));
  }
  std::optional<Subprocess> done = one.NextFinished();
  if (Status judged = JudgeNetworksetupRun(*done); !judged) return std::unexpected(std::move(judged.error()));
  return std::move(done->output);
}

Error ReadFailure(const std::vector<std::string>& args, Error cause) {
  return Error::Wrap(fmt::format("读取当前设置 networksetup {} 时出错: ", BracketList(args)), std::move(cause));
}

}  // namespace corvane
