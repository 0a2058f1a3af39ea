// The HTTP control API: the route table, its handlers and the shared steps
// they use to read a request body and to answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/read.h"
#include "server/http.h"

namespace corvane {

// The JSON body of POST /pac, /proxy and /disable.
struct Request {
  std::string Server;             // "server": host:port (read by /proxy)
  std::string Bypass;             // "bypass": comma-separated list (read by /proxy)
  std::string Url;                // "url": the PAC URL (read by /pac)
  std::string Device;             // "device": a network service; empty means all
  bool OnlyActiveDevice = false;  // "only_active_device"
  // "restore_on_exit" (read by /proxy, /pac and /disable): give back what
  // the change set when the process on the other end of the connection
  // ends.
  bool RestoreOnExit = false;
  // "guard" (with restore_on_exit): while the hold lasts, put back what
  // another program changes of what the change set.
  bool Guard = false;
};

// The JSON body of GET /ping and of every error reply.
struct Response {
  std::string Status;   // "status": "ok" or "error"
  std::string Message;  // "message"
};

// Dispatches by method and exact path. Answers itself what no route takes:
// 405 for a method outside the standard nine, 404 for an unknown path, and
// 405 with "Allow" for a known path asked with another method.
class Router {
 public:
  // kImmediate marks a handler that never blocks; the others may run an
  // engine operation that takes seconds.
  enum class Kind { kBlocking, kImmediate };

  void Handle(std::string method, std::string path, Handler handler, Kind kind = Kind::kBlocking);
  // The route of the request, from its method and target: a route's
  // handler, or the table's own answer (404, 405), which is immediate like
  // the routes marked so. The handler refers to this table, which must
  // outlive its use.
  ResolvedRoute Resolve(const HttpRequest& r) const;
  // Resolves the request and runs its handler.
  void operator()(Reply& w, const HttpRequest& r) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    Kind kind;
  };
  // The route for the request, or null when the table answers it itself.
  const Route* Find(const HttpRequest& r) const;
  // The table's own answer to a request no route takes.
  void Unrouted(Reply& w, const HttpRequest& r) const;

  std::vector<Route> routes_;
};

// The path of a request target, as routes are matched: the query is
// dropped, and an absolute target (http://host/path) gives its path.
// Percent escapes are kept as sent, so an escaped route path matches no
// route.
std::string_view RequestPath(std::string_view target);

class Ledger;
class EventFeed;

// The route table of the API over `engine`. With a ledger, every change
// and restore runs through it: the user's own settings are kept,
// restore_on_exit holds what a change set, and POST /restore without a
// body gives back everything the helper set. With a feed, GET /events
// streams every change of the settings.
// With `policy`, a client that it does not approve gets 403 from the
// changing routes (POST /proxy, /pac, /disable, /restore), and nothing runs.
class ClientPolicy;
Router router(Engine engine = ProcessEngine(), std::shared_ptr<Ledger> ledger = nullptr,
              std::shared_ptr<EventFeed> feed = nullptr, std::shared_ptr<const ClientPolicy> policy = nullptr);

// The handlers, named after their routes.
void status(Reply& w, const HttpRequest& r, const Engine& engine);
void pac(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger = nullptr);
void proxy(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger = nullptr);
void disable(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger = nullptr);
// GET /services: every service's settings, and after them, while there
// are any, the holds of `ledger`:
//   "holds":[{"id":N,"pid":P,"uid":U,"guard":B,"ended":B,
//             "services":[{"name":S,"fields":[FIELD…]}…]}…]
void services(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger = nullptr);
// POST /restore: the snapshot in the body, or without a body everything
// the helper set; a client that is not root, when the server has no
// requirement that `approved` it, ends only its own user's holds
// (Ledger::RestoreOwn).
void restore(Reply& w, const HttpRequest& r, const Engine& engine, Ledger* ledger = nullptr, bool approved = false);
// GET /events: a server-sent event stream of `feed`, filtered and resumed
// as its query and Last-Event-ID ask (events_request.h); 400 for a bad
// query, 503 with Retry-After past its subscriber cap. HEAD /events: the
// same head, without a stream.
void events(Reply& w, const HttpRequest& r, EventFeed& feed);

// The whole body when the request declares a positive length or is chunked;
// nothing when it has none. Fails when it is longer than `limit` bytes.
Result<std::optional<std::string>> RequestBody(const HttpRequest& r, size_t limit);

// Fills `record` from the first JSON value of the body when the request
// declares a positive length or is chunked; the rest of the body is not
// looked at.
Status decodeRequest(const HttpRequest& r, Request* record);

// Answers with a Response of the two texts, as compact JSON and a newline.
void sendJSON(Reply& w, std::string_view status, std::string_view message);
// Answers with the status "error" and the error's text.
void sendError(Reply& w, const Error& error);

}  // namespace corvane
