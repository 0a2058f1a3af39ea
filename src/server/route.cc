#include "server/route.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_writer.h"
#include "engine/proxy_config.h"
#include "engine/change.h"
#include "ledger/ledger.h"
#include "engine/snapshot.h"
#include "events/event_feed.h"
#include "server/client_policy.h"
#include "server/events_request.h"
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

// A subscription to the event feed as a streamed reply: a comment line
// every 25 s keeps it alive through anything that drops quiet connections.
class EventStream final : public ReplyStream {
 public:
  explicit EventStream(std::shared_ptr<Subscription> subscription) : subscription_(std::move(subscription)) {}
  void OnReady(std::function<void()> ready) override { subscription_->OnReady(std::move(ready)); }
  bool Take(std::string& out) override { return subscription_->Take(out); }
  std::string_view KeepAlive() const override { return ": keep-alive\n\n"; }
  std::chrono::milliseconds KeepAliveEvery() const override { return std::chrono::seconds(25); }

 private:
  std::shared_ptr<Subscription> subscription_;
};

// The stream of a HEAD /events reply: its head says what GET would, and
// nothing follows.
class NoStream final : public ReplyStream {
 public:
  void OnReady(std::function<void()>) override {}
  bool Take(std::string&) override { return true; }
  std::string_view KeepAlive() const override { return {}; }
  std::chrono::milliseconds KeepAliveEvery() const override { return std::chrono::hours(1); }
};

// How long a client refused for want of room waits before it tries again.
constexpr std::string_view kEventsRetryAfterSeconds = "5";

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
// change (through the ledger when there is one, held with
// restore_on_exit), log it with its elapsed time whatever the outcome, and
// answer 204 or the error. `details` are the log operands after the time;
// the request's texts among them go through LogText.
template <class Details>
void ApplyChange(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger, ChangeRequest::Kind kind,
                 std::string_view took, Details details) {
  Request request;
  if (Status decoded = decodeRequest(r, &request); !decoded) return sendError(w, decoded.error());
  const auto start = std::chrono::steady_clock::now();
  ChangeRequest change = ChangeRequest::Disable(request.Device, request.OnlyActiveDevice);
  change.kind = kind;
  change.server = request.Server;
  change.bypass = request.Bypass;
  change.url = request.Url;
  Status result = [&]() -> Status {
    if (request.Guard && !request.RestoreOnExit) return Fail("guard: only with restore_on_exit");
    if (!ledger) {
      if (request.RestoreOnExit) return Fail("restore_on_exit: this server keeps no settings");
      return RunChange(engine, change);
    }
    std::optional<Holder> holder;
    if (request.RestoreOnExit) {
      Result<Holder> who = Ledger::Identify(r.peer.process, r.peer.uid);
      if (!who) return std::unexpected(std::move(who.error()));
      holder = std::move(*who);
    }
    return ledger->Change(change, holder, request.Guard);
  }();
  const std::string elapsed = FormatDuration(Since(start));
  std::vector<std::string_view> operands = {took, elapsed};
  const std::vector<std::string> more = details(request);
  operands.insert(operands.end(), more.begin(), more.end());
  LogPrintln(operands);
  if (!result) return sendError(w, result.error());
  w.status = 204;
}

// A 200 reply whose body is `json` and a line feed.
void SendBody(Reply& w, std::string json) {
  json += '\n';
  w.SetHeader("Content-Type", "application/json");
  w.body = std::move(json);
}

// The holds the helper keeps, as GET /services tells them: each names its
// client by pid and user, and nothing more of it.
std::string HoldsJson(const std::vector<HoldRecord>& holds) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginArray();
  for (const HoldRecord& hold : holds) {
    w.BeginObject();
    w.Key("id");
    w.Int(static_cast<long long>(hold.id));
    w.Key("pid");
    w.Int(hold.holder.process.pid);
    if (hold.holder.uid) {
      w.Key("uid");
      w.Int(*hold.holder.uid);
    }
    w.Key("guard");
    w.Bool(hold.guard.has_value());
    w.Key("ended");
    w.Bool(hold.ended);
    w.Key("services");
    w.BeginArray();
    for (std::size_t i = 0; i < hold.values.size() && i < hold.fields.size(); ++i) {
      w.BeginObject();
      w.Key("name");
      w.String(hold.values[i].Name);
      w.Key("fields");
      w.BeginArray();
      for (Field field : kAllFields)
        if (hold.fields[i] & Bit(field)) w.String(FieldName(field));
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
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

ResolvedRoute Router::Resolve(const HttpRequest& r) const {
  // Either way the handler is held by reference, so resolving a request
  // copies no route.
  if (const Route* route = Find(r)) return {std::cref(route->handler), route->kind == Kind::kImmediate};
  return {[this](Reply& w, const HttpRequest& request) { Unrouted(w, request); }, true};
}

void Router::operator()(Reply& w, const HttpRequest& r) const { Resolve(r).handler(w, r); }

void Router::Unrouted(Reply& w, const HttpRequest& r) const {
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

Router router(Engine engine, std::shared_ptr<Ledger> ledger, std::shared_ptr<EventFeed> feed,
              std::shared_ptr<const ClientPolicy> policy) {
  Router table;
  // A changing route runs its handler only for an approved client.
  const auto changing = [&policy](std::string route, Handler handler) -> Handler {
    if (!policy || !policy->checks()) return handler;
    return [policy, route = std::move(route), handler = std::move(handler)](Reply& w, const HttpRequest& r) {
      if (policy->Approves(r.peer, route)) return handler(w, r);
      w.status = 403;
      sendError(w, Error(route + ": this client is not approved to change the settings"));
    };
  };
  auto e = std::make_shared<const Engine>(std::move(engine));
  table.Handle("GET", "/status", [e](Reply& w, const HttpRequest& r) { status(w, r, *e); });
  // The ping's answer never changes, so it is made once.
  Reply pong;
  sendJSON(pong, "ok", "pong");
  table.Handle(
      "GET", "/ping", [pong](Reply& w, const HttpRequest&) { w = pong; }, Router::Kind::kImmediate);
  table.Handle("POST", "/pac",
               changing("pac", [e, ledger](Reply& w, const HttpRequest& r) { pac(w, r, *e, ledger.get()); }));
  table.Handle("POST", "/proxy",
               changing("proxy", [e, ledger](Reply& w, const HttpRequest& r) { proxy(w, r, *e, ledger.get()); }));
  table.Handle("POST", "/disable", changing("disable", [e, ledger](Reply& w, const HttpRequest& r) {
                 disable(w, r, *e, ledger.get());
               }));
  table.Handle("GET", "/services",
               [e, ledger](Reply& w, const HttpRequest& r) { services(w, r, *e, ledger.get()); });
  // With requirements, whoever reaches it was approved by one.
  const bool approved = policy && policy->checks();
  table.Handle("POST", "/restore", changing("restore", [e, ledger, approved](Reply& w, const HttpRequest& r) {
                 restore(w, r, *e, ledger.get(), approved);
               }));
  // Subscribing never blocks: the feed's own thread reads the settings.
  if (feed) {
    for (const char* method : {"GET", "HEAD"})
      table.Handle(
          method, "/events", [feed](Reply& w, const HttpRequest& r) { events(w, r, *feed); },
          Router::Kind::kImmediate);
  }
  return table;
}

void status(Reply& w, const HttpRequest&, const Engine& engine) {
  const auto start = std::chrono::steady_clock::now();
  Result<ProxyConfig> config = QueryProxySettings(engine, "", true);
  LogPrintln({"QueryProxySettings took:", FormatDuration(Since(start))});
  if (!config) return sendError(w, config.error());
  SendBody(w, ToJson(*config, JsonWriter::Style::kCompact));
}

void pac(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger) {
  // A password inside the URL never reaches the log in the clear.
  ApplyChange(w, r, engine, ledger, ChangeRequest::Kind::kPac, "SetPac took:", [](const Request& q) {
    return std::vector<std::string>{"\nURL:", LogText(RedactedURL(q.Url))};
  });
}

void proxy(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger) {
  ApplyChange(w, r, engine, ledger, ChangeRequest::Kind::kProxy, "SetProxy took:", [](const Request& q) {
    return std::vector<std::string>{"\nserver:", LogText(q.Server), "\nbypass:", LogText(q.Bypass)};
  });
}

void disable(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger) {
  ApplyChange(w, r, engine, ledger, ChangeRequest::Kind::kDisable, "DisableProxy took:",
              [](const Request&) { return std::vector<std::string>{}; });
}

void services(Reply& w, const HttpRequest&, const Engine& engine, Ledger* ledger) {
  const auto start = std::chrono::steady_clock::now();
  Result<Snapshot> all = QueryAllServices(engine);
  LogPrintln({"QueryAllServices took:", FormatDuration(Since(start))});
  if (!all) return sendError(w, all.error());
  std::string json = ToJson(*all, JsonWriter::Style::kCompact);
  if (ledger) {
    if (const std::vector<HoldRecord> holds = ledger->Holds(); !holds.empty()) {
      json.pop_back();  // the snapshot's closing brace
      json += ",\"holds\":" + HoldsJson(holds) + "}";
    }
  }
  SendBody(w, std::move(json));
}

void restore(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger, bool approved) {
  Result<std::optional<std::string>> body = RequestBody(r, kMaxSnapshotBytes);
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
    // A change like any other: it ends no hold.
    const ChangeRequest change = ChangeRequest::Restore(std::move(given->Services));
    result = ledger ? ledger->Change(change, std::nullopt) : RunChange(engine, change);
  } else if (ledger) {
    // Each user's holds are their own; root, and a client a requirement
    // approved, may end everyone's.
    result = approved || r.peer.uid == 0 ? ledger->RestoreAll() : ledger->RestoreOwn(r.peer.uid);
  }
  LogPrintln({"RestoreSnapshot took:", FormatDuration(Since(start)), body->has_value() ? "\nsnapshot: given" : "\nsnapshot: kept"});
  if (!result) return sendError(w, result.error());
  w.status = 204;
}

void events(Reply& w, const HttpRequest& r, EventFeed& feed) {
  Result<SubscribeRequest> request = DecodeEventsRequest(r);
  if (!request) {
    w.status = 400;
    return sendError(w, request.error());
  }
  const bool head = r.method == "HEAD";
  Result<std::shared_ptr<Subscription>> subscribed = std::shared_ptr<Subscription>();
  if (!head) {
    subscribed = feed.Subscribe(std::move(*request));
  } else if (Status room = feed.HasRoom(); !room) {
    subscribed = std::unexpected(std::move(room.error()));
  }
  if (!subscribed) {
    w.status = 503;
    w.SetHeader("Retry-After", kEventsRetryAfterSeconds);
    return sendError(w, subscribed.error());
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  if (head) {
    w.stream = std::make_shared<NoStream>();
  } else {
    w.stream = std::make_shared<EventStream>(std::move(*subscribed));
  }
}

void sendJSON(Reply& w, std::string_view status, std::string_view message) {
  w.SetHeader("Content-Type", "application/json");
  w.body += EncodeResponse({std::string(status), std::string(message)});
  w.body += '\n';
}

void sendError(Reply& w, const Error& error) { sendJSON(w, "error", error.text()); }

}  // namespace corvane
