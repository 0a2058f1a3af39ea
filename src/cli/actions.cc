#include "cli/actions.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "engine/corvane.h"
#include "server/log_file.h"
#include "server/server.h"

namespace corvane {
namespace {

// One console line: the parts joined by single blanks, then a newline.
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
void RunChange(const ChangeTexts& texts, Operation operation) {
  const auto start = std::chrono::steady_clock::now();
  Status status = operation();
  if (!status) return PrintLine({texts.failure, status.error().text()});
  PrintLine({texts.success, FormatDuration(Since(start))});
}

}  // namespace

void RunStatus(const FlagValues& flags) {
  Result<ProxyConfig> config = QueryProxySettings(flags.device, flags.onlyActiveDevice);
  if (!config) return PrintLine({"查询代理设置失败：", config.error().text()});
  PrintLine({ToJson(*config, JsonWriter::Style::kIndented)});
}

void RunProxy(const FlagValues& f) {
  RunChange({"设置代理失败：", "代理设置成功，耗时："},
            [&] { return SetProxy(f.server, f.bypass, f.device, f.onlyActiveDevice); });
}

void RunPac(const FlagValues& f) {
  RunChange({"设置 PAC 代理失败：", "PAC 代理设置成功，耗时："},
            [&] { return SetPac(f.url, f.device, f.onlyActiveDevice); });
}

void RunDisable(const FlagValues& f) {
  RunChange({"取消代理设置失败：", "代理设置已取消，耗时："},
            [&] { return DisableProxy(f.device, f.onlyActiveDevice); });
}

void RunServer(const FlagValues& flags) {
  // Without --log-file the log stays on standard error.
  Status status = flags.logFile.empty() ? Status() : UseLogFile(flags.logFile);
  if (status) status = Start(flags.listen, {.group = flags.group});
  if (!status) return PrintLine({"启动代理服务失败：", status.error().text()});
  PrintLine({"代理服务已启动"});
}

}  // namespace corvane
