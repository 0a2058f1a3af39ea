// An in-process stand-in for the engine's networksetup operations, linked
// into fuzz_http and fuzz_cli in place of the real ones (which start
// networksetup, several times an operation, and whose parsing has fuzz
// targets of its own). It answers at once: success, or an error whose text
// carries the caller's own texts, so that replies escape whatever bytes a
// client sent.
#include <atomic>

#include "engine/corvane.h"
#include "engine_standin.h"

namespace corvane {
namespace {

std::atomic<int> calls{0};

// Fails when the device names anything, echoing the texts it was given.
Status Outcome(std::string_view operation, std::initializer_list<std::string_view> texts,
               const std::string& device) {
  ++calls;
  if (device.empty()) return {};
  std::string text(operation);
  for (std::string_view t : texts) text.append(" ").append(t);
  return Fail(text + " <" + device + ">");
}

}  // namespace

int fuzz::EngineCalls() { return calls.load(); }

Result<ProxyConfig> QueryProxySettings(const std::string& device, bool) {
  ++calls;
  ProxyConfig config;
  config.Proxy.Servers = {{"http_server", "127.0.0.1:7890"}, {"https_server", ""}, {"socks_server", "<&>"}};
  config.Proxy.Bypass = "localhost,*.local," + device;
  config.PAC.URL = "http://h/p.pac?\xE2\x80\xA8";
  return config;
}

Status SetProxy(const std::string& server, const std::string& bypass, ServiceChoice where) {
  return Outcome("SetProxy", {server, bypass}, where.device);
}

Status SetPac(const std::string& url, ServiceChoice where) { return Outcome("SetPac", {url}, where.device); }

Status DisableProxy(ServiceChoice where) { return Outcome("DisableProxy", {}, where.device); }

Result<std::vector<std::string>> getNetworkServices(bool, const InterfaceLister&) {
  ++calls;
  return std::vector<std::string>{"Wi-Fi"};
}

Result<std::vector<std::string>> ListServiceNames() {
  ++calls;
  return std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge", "VPN (L2TP)", "-d"};
}

}  // namespace corvane
