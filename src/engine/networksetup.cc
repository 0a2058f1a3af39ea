#include "engine/networksetup.h"

#include <sys/wait.h>

#include <optional>
#include <utility>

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

NetworksetupRuns::NetworksetupRuns() : path_(LookPath(kTool)) {}

Status NetworksetupRuns::Start(const std::vector<std::string>& args, std::size_t tag) {
  if (!path_) return std::unexpected(path_.error());
  Result<StartedChild> started = StartChild(*path_, kTool, args);
  if (!started) return std::unexpected(std::move(started.error()));
  children_.Add(*started, tag);
  return {};
}

std::optional<NetworksetupRuns::Ended> NetworksetupRuns::Next() {
  for (;;) {
    if (!abandoned_.empty()) {
      Ended ended = std::move(abandoned_.front());
      abandoned_.pop_front();
      return ended;
    }
    if (std::optional<Subprocess> done = children_.NextFinished()) {
      if (Status judged = JudgeNetworksetupRun(*done); !judged)
        return Ended{done->tag, std::unexpected(std::move(judged.error()))};
      return Ended{done->tag, std::move(done->output)};
    }
    if (!children_.HasRunning()) return std::nullopt;
    if (const int err = children_.DoWork(); err != 0) {
      const Error cause = Error::FromErrno("poll: " + ErrnoText(err), err);
      std::vector<Subprocess> running = children_.TakeRunning();
      for (const Subprocess& child : running) abandoned_.push_back({child.tag, std::unexpected(cause), true});
      HandToReaper(std::move(running));
    }
  }
}

Result<std::string> RunNetworksetup(const std::vector<std::string>& args) {
  NetworksetupRuns run;
  if (Status started = run.Start(args, 0); !started) return std::unexpected(std::move(started.error()));
  return std::move(run.Next()->output);
}

Error ReadFailure(const std::vector<std::string>& args, Error cause) {
  return Error::Wrap(fmt::format("读取当前设置 networksetup {} 时出错: ", BracketList(args)), std::move(cause));
}

}  // namespace corvane
