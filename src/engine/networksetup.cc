/*
 * Starts runs of one command-line tool, kills those that outlast their limit and hands back
 * results one at a time. Start spawns a child and files its deadline under the caller's tag; Next
 * then loops, returning a finished run if there is one and otherwise blocking in DoWork for as
 * long as KillOverdue allows. The deadline map and the child set must stay in step, so an entry is
 * erased when its run is reaped or given up. The caller repeats Next until it returns nothing.
 */
#include "engine/networksetup.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/text.h"
#include "engine/process.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

constexpr const char* kTool = "networksetup";

}  // namespace

Status JudgeNetworksetupRun(const Subprocess& finished) {
  if (finished.wait_error) return std::unexpected(*finished.wait_error);
  // A run ended by a signal has no exit status, so -1 stands in and cannot pass for the 0 of
  // success.
  const int exit_status = WIFEXITED(finished.wait_status) ? WEXITSTATUS(finished.wait_status) : -1;
  return JudgeToolRun(finished.output, exit_status, ExitOutcome(finished.wait_status));
}

NetworksetupRuns::NetworksetupRuns(std::chrono::milliseconds limit) : limit_(limit), path_(LookPath(kTool)) {}

Status NetworksetupRuns::Start(const std::vector<std::string>& args, std::size_t tag) {
  if (!path_) return std::unexpected(path_.error());
  Result<StartedChild> started = StartChild(*path_, kTool, args);
  if (!started) return std::unexpected(std::move(started.error()));
  const auto due = std::chrono::steady_clock::now() + limit_;
  children_.Add(*started, tag, due);
  // Tags must differ among runs in progress: a second Start with the same tag would overwrite the
  // first one's deadline, and that run would no longer be killed.
  deadlines_[tag] = {started->pid, due};
  return {};
}

int NetworksetupRuns::KillOverdue() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto& [tag, d] : deadlines_) {
    if (d.killed) continue;
    if (d.due <= now) {
      // One that has ended is judged by how it ended, however late this
      // looks (a process stopped and continued looks late at everything).
      if (children_.Ended(tag)) continue;
      // The group first: what the tool started goes with it. The set reaps
      // it as usual, and stops reading its output then, whatever else
      // holds that open.
      kill(-d.pid, SIGKILL);
      kill(d.pid, SIGKILL);
      d.killed = true;
    } else if (!next || d.due < *next) {
      next = d.due;
    }
  }
  if (!next) return -1;
  // Rounded up, because 0.4 ms left would otherwise become 0 and the wait would return at once,
  // again and again, until the deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  // A day is 86,400,000 ms, which fits an int; a longer wait just wakes early and is worked out
  // again.
  return static_cast<int>(std::min<long long>(wait, 24 * 3600 * 1000));
}

std::optional<NetworksetupRuns::Ended> NetworksetupRuns::Next() {
  for (;;) {
    if (!abandoned_.empty()) {
      Ended ended = std::move(abandoned_.front());
      abandoned_.pop_front();
      return ended;
    }
    if (std::optional<Subprocess> done = children_.NextFinished()) {
      const auto d = deadlines_.find(done->tag);
      // Killed at its limit, unless it exited on its own just before the
      // signal came: then its exit decides.
      const bool killed = d != deadlines_.end() && d->second.killed &&
                          (done->wait_error || !WIFEXITED(done->wait_status));
      if (d != deadlines_.end()) deadlines_.erase(d);
      if (killed)
        return Ended{done->tag, Fail(fmt::format("did not finish within {}; killed", FormatDuration(limit_)))};
      if (Status judged = JudgeNetworksetupRun(*done); !judged)
        return Ended{done->tag, std::unexpected(std::move(judged.error()))};
      return Ended{done->tag, std::move(done->output)};
    }
    if (!children_.HasRunning()) return std::nullopt;
    if (const int err = children_.DoWork(-1, KillOverdue()); err != 0) {
      const Error cause = Error::FromErrno("poll: " + ErrnoText(err), err);
      std::vector<Subprocess> running = children_.TakeRunning();
      // The tags are copied out before the children move to the reaper, and the queue lets later
      // calls of Next report these runs one by one.
      for (const Subprocess& child : running) {
        deadlines_.erase(child.tag);
        abandoned_.push_back({child.tag, std::unexpected(cause), true});
      }
      HandToReaper(std::move(running));
    }
  }
}

Error ReadFailure(const std::vector<std::string>& args, Error cause) {
  return Error::Wrap(fmt::format("读取当前设置 networksetup {} 时出错: ", BracketList(args)), std::move(cause));
}

Error InvocationFailure(const std::vector<std::string>& args, const std::string& service, Error cause) {
  return Error::Wrap(fmt::format("执行 networksetup {} 时出错，服务 {}: ", BracketList(args), service),
                     std::move(cause));
}

Error ListingFailure(Error cause) { return Error::Wrap("无法执行 networksetup 命令: ", std::move(cause)); }

}  // namespace corvane
