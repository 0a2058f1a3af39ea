// The proxy settings engine: reads and changes the proxy settings of the
// machine's network services by running `networksetup`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "engine/interfaces.h"

namespace corvane {

// The current settings of one network service.
struct ProxyConfig {
  struct ManualProxy {
    bool Enable = false;
    bool SameForAll = false;  // nothing sets it
    // "http_server", "https_server", "socks_server" -> host:port
    std::map<std::string, std::string> Servers;
    std::string Bypass;  // bypass domains joined by commas
  };
  struct AutoProxy {
    bool Enable = false;
    std::string URL;
  };
  ManualProxy Proxy;
  AutoProxy PAC;
};

// The record's JSON form, in either rendering, without a trailing newline.
std::string ToJson(const ProxyConfig& config, JsonWriter::Style style);

// The member "pac": {"enable": ..., "url": ...} of a service's JSON form,
// the same in a settings record and in a snapshot.
void WritePac(JsonWriter& w, bool enable, std::string_view url);

// host:port from the two texts after cleaning, or empty when there is no
// usable address (empty host, empty port, or port "0").
std::string FormatServer(std::string_view host, std::string_view port);

// Trims quotes, apostrophes, brackets, blanks and line feeds, then white
// space, from both ends.
std::string cleanOutput(std::string_view text);

// Splits at the last colon: {host, port}; two empty texts when there is none.
std::pair<std::string, std::string> ParseServerString(std::string_view server);

// Service names to act on: all listed services, or with `onlyActive` those
// whose interface is up, running and addressed. Never succeeds empty.
Result<std::vector<std::string>> getNetworkServices(bool onlyActive,
                                                    const InterfaceLister& interfaces = ListInterfaces);

// Reads the settings of `device`, or of the first discovered service when it
// is empty.
Result<ProxyConfig> QueryProxySettings(const std::string& device, bool onlyActive);

// The readings of the current settings, one bit each, for
// ReadCurrentSettings.
enum SettingsReading : unsigned {
  kReadAutoProxy = 1u << 0,       // -getautoproxyurl
  kReadWebProxy = 1u << 1,        // -getwebproxy
  kReadSecureWebProxy = 1u << 2,  // -getsecurewebproxy
  kReadSocksProxy = 1u << 3,      // -getsocksfirewallproxy
  kReadBypass = 1u << 4,          // -getproxybypassdomains
  kReadAll = (1u << 5) - 1,
};

// The current settings of `device` (or of the first discovered service),
// read for a change that takes values from them. The five readings run as
// in QueryProxySettings, but one named in `required` that fails is an
// error that names the read and wraps its failure, and there is no record:
// a change must fail before its first invocation rather than write back an
// empty value in place of one it could not read. `PAC.URL` is the URL the
// service keeps, whether automatic configuration is on or not.
Result<ProxyConfig> ReadCurrentSettings(const std::string& device, bool onlyActive, unsigned required);

// The values of `-setproxybypassdomains` for a comma-separated bypass text:
// each element trimmed of white space, empty ones dropped, and the tool's
// word "Empty" (which clears the list) when none is left.
std::vector<std::string> BypassValues(std::string_view bypass);

Status SetProxy(const std::string& server, const std::string& bypass, const std::string& device,
                bool onlyActive);
Status SetPac(const std::string& url, const std::string& device, bool onlyActive);
Status DisableProxy(const std::string& device, bool onlyActive);

// Where a change acts: on `device` alone when it is given, else on the
// services discovery gives (only the active ones with `onlyActive`).
// `discovered` holds that list once it has been found.
struct ServiceChoice {
  std::string device;
  bool onlyActive = false;
  std::optional<std::vector<std::string>> discovered;
};

// The services `choice` names, discovering them on first need.
Result<std::vector<std::string>> ChooseServices(ServiceChoice& choice);

// The three changes on a choice the caller may have made already: a caller
// that discovered the services first (to keep their settings) hands its
// list on, and the change acts on exactly those services instead of
// listing them again. A default taken from the current settings is read
// as ReadCurrentSettings reads it, with a discovery of its own.
Status SetProxy(const std::string& server, const std::string& bypass, ServiceChoice where);
Status SetPac(const std::string& url, ServiceChoice where);
Status DisableProxy(ServiceChoice where);

// Every service name that `networksetup -listallnetworkservices` prints,
// the disabled marker removed; used to complete service names.
Result<std::vector<std::string>> ListServiceNames();

}  // namespace corvane
