#include "server/route.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_writer.h"
#include "engine/corvane.h"
#include "engine/restore.h"
#include "engine/snapshot.h"
#include "server/keeper.h"
#include "server/log.h"
#include "server/redact.h"

namespace corvane {
namespace {

constexpr std::string_view kStandardMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                 "PATCH",   "POST",   "PUT", "TRACE"};

bool IsStandardMethod(std::string_view method) {
  return std::find(std::begin(kStandardMethods), std::end(kStandardMethods), method) !=
         std::end(kStandardMethods);
}

void NotFound(Reply& w) {
  w.status = 404;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

std::string EncodeResponse(const Response& response) {
  JsonWriter json(JsonWriter::Style::kCompact);
  json.BeginObject();
  json.Key("status");
  json.String(response.Status);
  json.Key("message");
  json.String(response.Message);
  json.EndObject();
  return json.Take();
}

// The shape shared by /pac, /proxy and /disable: decode the body, run the
// engine operation, log it with its elapsed time whatever the outcome, and
// answer 204 or the error. `details` are the log operands after the time;
// the request's texts among them go through LogText.
template <class Operation, class Details>
void applyChange(Reply& w, const HttpRequest& r, std::string_view took, Operation operation,
                 Details details) {
  Request request;
  if (Status decoded = decodeRequest(r, &request); !decoded) return sendError(w, decoded.error());
  const auto start = std::chrono::steady_clock::now();
  Status result = operation(request);
  const std::string elapsed = FormatDuration(Since(start));
  std::vector<std::string_view> operands = {took, elapsed};
  const std::vector<std::string> more = details(request);
  operands.insert(operands.end(), more.begin(), more.end());
  LogPrintln(operands);
  if (!result) return sendError(w, result.error());
  w.status = 204;
}

// A 200 reply whose body is `json` and a line feed.
void sendBody(Reply& w, std::string json) {
  json += '\n';
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(json);
}

// Before a change: the user's own settings of the services it touches are
// kept, and with restore_on_exit the connection's process holds them. The
// services are chosen in `where`, which the change then acts on.
Status keepFirst(Keeper* keeper, const HttpRequest& r, const Request& q, const OwnSettings& own, bool hold,
                 ServiceChoice& where) {
  if (!keeper) {
    if (hold) return Fail("restore_on_exit: this server keeps no settings");
    return {};
  }
  // A change the engine refuses before it runs anything changes nothing,
  // so nothing is kept for it either: the engine gives its error.
  for (const std::string* text : {&q.Device, &q.Server, &q.Bypass, &q.Url})
    if (text->find('\0') != std::string::npos) return {};
  if (!own.server.empty()) {
    const auto [host, port] = ParseServerString(own.server);
    if (host.empty() || port.empty()) return {};
  }
  Result<std::vector<std::string>> services = ChooseServices(where);
  if (!services) return std::unexpected(std::move(services.error()));
  if (Status kept = keeper->BeforeChange(*services, own); !kept) return kept;
  if (hold) return keeper->Hold(r.peer_pid);
  return {};
}

// The largest snapshot POST /restore takes: some hundred bytes a service.
constexpr size_t kMaxSnapshotBytes = 1 << 20;

}  // namespace

std::string_view RequestPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  const size_t slash = target.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view() : target.substr(slash);
}

void Router::Handle(std::string method, std::string path, Handler handler, Kind kind) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler), kind});
}

const Router::Route* Router::Find(const HttpRequest& r) const {
  if (!IsStandardMethod(r.method)) return nullptr;
  const std::string_view path = RequestPath(r.target);
  for (const Route& route : routes_)
    if (route.path == path && route.method == r.method) return &route;
  return nullptr;
}

void Router::operator()(Reply& w, const HttpRequest& r) const {
  if (const Route* route = Find(r)) return route->handler(w, r);
  if (!IsStandardMethod(r.method)) {
    w.status = 405;
    return;
  }
  const std::string_view path = RequestPath(r.target);
  std::string allow;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  if (allow.empty()) return NotFound(w);
  w.status = 405;
  w.SetHeader("Allow", allow);
}

bool Router::Immediate(const HttpRequest& r) const {
  const Route* route = Find(r);
  return route == nullptr || route->kind == Kind::kImmediate;
}

Router router(std::shared_ptr<Keeper> keeper) {
  Router table;
  table.Handle("GET", "/status", status);
  // The ping's answer never changes, so it is made once.
  Reply pong;
  sendJSON(pong, "ok", "pong");
  table.Handle(
      "GET", "/ping", [pong](Reply& w, const HttpRequest&) { w = pong; }, Router::Kind::kImmediate);
  table.Handle("POST", "/pac", [keeper](Reply& w, const HttpRequest& r) { pac(w, r, keeper.get()); });
  table.Handle("POST", "/proxy", [keeper](Reply& w, const HttpRequest& r) { proxy(w, r, keeper.get()); });
  table.Handle("POST", "/disable", [keeper](Reply& w, const HttpRequest& r) { disable(w, r, keeper.get()); });
  table.Handle("GET", "/services", services);
  table.Handle("POST", "/restore", [keeper](Reply& w, const HttpRequest& r) { restore(w, r, keeper.get()); });
  return table;
}

void status(Reply& w, const HttpRequest&) {
  const auto start = std::chrono::steady_clock::now();
  Result<ProxyConfig> config = QueryProxySettings("", true);
  LogPrintln({"QueryProxySettings took:", FormatDuration(Since(start))});
  if (!config) return sendError(w, config.error());
  sendBody(w, ToJson(*config, JsonWriter::Style::kCompact));
}

void pac(Reply& w, const HttpRequest& r, Keeper* keeper) {
  applyChange(
      w, r, "SetPac took:",
      [keeper, &r](const Request& q) -> Status {
        ServiceChoice where{q.Device, q.OnlyActiveDevice, {}};
        if (Status kept = keepFirst(keeper, r, q, {"", q.Url}, q.RestoreOnExit, where); !kept) return kept;
        return SetPac(q.Url, std::move(where));
      },
      // A password inside the URL never reaches the log in the clear.
      [](const Request& q) {
        return std::vector<std::string>{"\nURL:", LogText(RedactedURL(q.Url))};
      });
}

void proxy(Reply& w, const HttpRequest& r, Keeper* keeper) {
  applyChange(
      w, r, "SetProxy took:",
      [keeper, &r](const Request& q) -> Status {
        ServiceChoice where{q.Device, q.OnlyActiveDevice, {}};
        if (Status kept = keepFirst(keeper, r, q, {q.Server, ""}, q.RestoreOnExit, where); !kept) return kept;
        return SetProxy(q.Server, q.Bypass, std::move(where));
      },
      [](const Request& q) {
        return std::vector<std::string>{"\nserver:", LogText(q.Server), "\nbypass:", LogText(q.Bypass)};
      });
}

void disable(Reply& w, const HttpRequest& r, Keeper* keeper) {
  applyChange(
      w, r, "DisableProxy took:",
      [keeper, &r](const Request& q) -> Status {
        ServiceChoice where{q.Device, q.OnlyActiveDevice, {}};
        if (Status kept = keepFirst(keeper, r, q, {}, false, where); !kept) return kept;
        return DisableProxy(std::move(where));
      },
      [](const Request&) { return std::vector<std::string>{}; });
}

void services(Reply& w, const HttpRequest&) {
  const auto start = std::chrono::steady_clock::now();
  Result<Snapshot> all = QueryAllServices();
  LogPrintln({"QueryAllServices took:", FormatDuration(Since(start))});
  if (!all) return sendError(w, all.error());
  sendBody(w, ToJson(*all, JsonWriter::Style::kCompact));
}

void restore(Reply& w, const HttpRequest& r, Keeper* keeper) {
  Result<std::optional<std::string>> body = readBody(r, kMaxSnapshotBytes);
  if (!body) return sendError(w, body.error());
  std::optional<Snapshot> given;
  if (*body) {
    Result<Snapshot> parsed = ParseSnapshot(**body);
    if (!parsed) return sendError(w, parsed.error());
    given = std::move(*parsed);
  }
  const auto start = std::chrono::steady_clock::now();
  Status result;
  if (given) {
    if (keeper) keeper->EndHold();
    result = RestoreSnapshot(*given);
  } else if (keeper) {
    result = keeper->RestoreKept();
  }
  LogPrintln({"RestoreSnapshot took:", FormatDuration(Since(start)), given ? "\nsnapshot: given" : "\nsnapshot: kept"});
  if (!result) return sendError(w, result.error());
  w.status = 204;
}

void sendJSON(Reply& w, std::string_view status, std::string_view message) {
  w.SetHeader("Content-Type", "application/json");
  w.body += EncodeResponse({std::string(status), std::string(message)});
  w.body += '\n';
}

void sendError(Reply& w, const Error& error) { sendJSON(w, "error", error.text()); }

}  // namespace corvane
