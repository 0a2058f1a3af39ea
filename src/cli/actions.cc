#include "cli/actions.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/text.h"
#include "engine/proxy_config.h"
#include "server/log_file.h"
#include "engine/change.h"
#include "engine/read.h"
#include "engine/snapshot.h"
#include "server/server.h"
#include "server/stop_signals.h"

namespace corvane {
namespace {

// One console line: the parts joined by single blanks, then a newline. An
// error's text goes through EscapeControls first: it holds texts from
// outside (service names, URLs, a snapshot's fragments), which must not
// reach a terminal as control characters.
void PrintLine(std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line += ' ';
    first = false;
    line += part;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct ChangeTexts {
  std::string_view failure;
  std::string_view success;
};

// Times a change over the whole operation and prints its outcome.
template <class Operation>
void ReportChange(const ChangeTexts& texts, Operation operation) {
  const auto start = std::chrono::steady_clock::now();
  Status status = operation();
  if (!status) return PrintLine({texts.failure, EscapeControls(status.error().text())});
  PrintLine({texts.success, FormatDuration(Since(start))});
}

// The whole of the file at `path`, or of standard input for "-", up to
// kMaxSnapshotFileBytes: a pipe, a FIFO or a device (/dev/zero) may never end,
// so what is read is counted whatever the file is.
Result<std::string> ReadSnapshotFile(const std::string& path) {
  const bool stdin_wanted = path == "-";
  if (path.find('\0') != std::string::npos) return Fail(fmt::format("无法读取快照文件 {}", Quote(path)));
  std::FILE* file = stdin_wanted ? stdin : std::fopen(path.c_str(), "rb");
  if (!file) {
    const int err = errno;
    return std::unexpected(Error::FromErrno(fmt::format("无法读取快照文件 {}: {}", path, ErrnoText(err)), err));
  }
  std::string text;
  char buf[65536];
  size_t n;
  bool too_large = false;
  while (!too_large && (n = std::fread(buf, 1, sizeof buf, file)) > 0) {
    text.append(buf, n);
    too_large = text.size() > kMaxSnapshotFileBytes;
  }
  const bool failed = !too_large && std::ferror(file);
  const int err = errno;
  if (!stdin_wanted) std::fclose(file);
  if (too_large) return Fail(fmt::format("无法读取快照文件 {}: larger than {} bytes", path, kMaxSnapshotFileBytes));
  if (failed) return std::unexpected(Error::FromErrno(fmt::format("无法读取快照文件 {}: {}", path, ErrnoText(err)), err));
  return text;
}

// "30s", "500ms": a whole number of seconds or milliseconds, more than 0.
Result<std::chrono::milliseconds> ParseToolTimeout(std::string_view text) {
  std::string_view digits = text;
  long long scale = 0;
  if (digits.ends_with("ms")) {
    digits.remove_suffix(2);
    scale = 1;
  } else if (digits.ends_with("s")) {
    digits.remove_suffix(1);
    scale = 1000;
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (scale == 0 || digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n <= 0 ||
      n > 24LL * 3600 * 1000 / scale)
    return Fail(fmt::format("invalid --tool-timeout {}: want a duration such as 30s or 500ms", Quote(text)));
  return std::chrono::milliseconds(n * scale);
}

}  // namespace

void RunStatus(const FlagValues& flags) {
  if (flags.all) {
    Result<Snapshot> all = QueryAllServices(ProcessEngine());
    if (!all) return PrintLine({"查询代理设置失败：", EscapeControls(all.error().text())});
    return PrintLine({ToJson(*all, JsonWriter::Style::kIndented)});
  }
  Result<ProxyConfig> config = QueryProxySettings(ProcessEngine(), flags.device, flags.only_active_device);
  if (!config) return PrintLine({"查询代理设置失败：", EscapeControls(config.error().text())});
  PrintLine({ToJson(*config, JsonWriter::Style::kIndented)});
}

void RunProxy(const FlagValues& f) {
  ReportChange({"设置代理失败：", "代理设置成功，耗时："}, [&] {
    return RunChange(ProcessEngine(), ChangeRequest::Proxy(f.server, f.bypass, f.device, f.only_active_device));
  });
}

void RunPac(const FlagValues& f) {
  ReportChange({"设置 PAC 代理失败：", "PAC 代理设置成功，耗时："},
               [&] { return RunChange(ProcessEngine(), ChangeRequest::Pac(f.url, f.device, f.only_active_device)); });
}

void RunDisable(const FlagValues& f) {
  ReportChange({"取消代理设置失败：", "代理设置已取消，耗时："},
               [&] { return RunChange(ProcessEngine(), ChangeRequest::Disable(f.device, f.only_active_device)); });
}

void RunRestore(const std::vector<std::string>& words) {
  ReportChange({"恢复代理设置失败：", "代理设置已恢复，耗时："}, [&]() -> Status {
    if (words.empty()) return Fail("未指定快照文件（用 - 表示标准输入）");
    Result<std::string> text = ReadSnapshotFile(words.front());
    if (!text) return std::unexpected(std::move(text.error()));
    Result<Snapshot> snapshot = ParseSnapshot(*text);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return RunChange(ProcessEngine(), ChangeRequest::Restore(std::move(snapshot->Services)));
  });
}

Result<std::chrono::seconds> ParseCheckInterval(std::string_view text) {
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 366LL * 86400)
    return Fail(fmt::format("无效的检查间隔 {}（应为 1 到 31622400 秒）", Quote(text)));
  return std::chrono::seconds(seconds);
}

void RunServer(const FlagValues& flags) {
  // Before any thread starts: SIGTERM and SIGINT are taken by the server's
  // own thread, which ends the process by them once the streams are told.
  BlockStopSignals();
  // Without --log-file the log stays on standard error.
  Status status = flags.log_file.empty() ? Status() : UseLogFile(flags.log_file);
  Result<std::chrono::milliseconds> timeout = ParseToolTimeout(flags.tool_timeout);
  if (status && !timeout) status = std::unexpected(std::move(timeout.error()));
  Result<std::chrono::seconds> check = ParseCheckInterval(flags.check_interval);
  if (status && !check) status = std::unexpected(std::move(check.error()));
  if (status)
    status = Start(flags.listen, {.group = flags.group,
                                  .keep_settings = true,
                                  .state_dir = flags.state_dir,
                                  .tool_timeout = *timeout,
                                  .watch_file = flags.watch_file,
                                  .check_every = *check,
                                  .stop_signals = true,
                                  .allow_clients = flags.allow_clients,
                                  .allow_clients_file = flags.allow_clients_file});
  if (!status) return PrintLine({"启动代理服务失败：", EscapeControls(status.error().text())});
  PrintLine({"代理服务已启动"});
}

}  // namespace corvane
