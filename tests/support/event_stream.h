// Following GET /events as a client does, for the tests and benchmarks: one
// connection, its reply's head, then its server-sent events one by one.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct StreamEvent {
  std::string id;    // the "id:" field; empty without one
  std::string name;  // the "event:" field
  std::string data;  // the "data:" lines, joined by newlines
};

class EventStreamReader {
 public:
  // Connects to the server's socket at `sock` and asks for GET `target`
  // (with a Last-Event-ID header when `last_event_id` is not empty); fd()
  // is -1 when the connection cannot be made.
  explicit EventStreamReader(const std::string& sock, std::string_view target = "/events",
                             std::string_view last_event_id = {});
  ~EventStreamReader();
  EventStreamReader(const EventStreamReader&) = delete;
  EventStreamReader& operator=(const EventStreamReader&) = delete;

  int fd() const { return fd_; }
  // The reply's status line and header lines, once they have come.
  const std::string& head() const { return head_; }
  // Comment lines seen so far (the keep-alive text), without their colon.
  const std::vector<std::string>& comments() const { return comments_; }
  // The last "retry:" field seen; empty before one.
  const std::string& retry() const { return retry_; }

  // Reads what the connection has now, waiting up to `limit` for the first
  // byte; false once the server has closed it (or on a read error).
  bool ReadSome(std::chrono::milliseconds limit);
  // The next event, waiting up to `limit`; none when the stream ends or the
  // time passes first.
  std::optional<StreamEvent> Next(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Events until the first named `name` whose data holds `needle`, which is
  // returned; those passed over go to `passed` when given.
  std::optional<StreamEvent> Until(std::string_view name, std::string_view needle,
                                   std::vector<StreamEvent>* passed = nullptr,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the server closed the stream within `limit`; events that come
  // meanwhile are kept for Next.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  void Parse();

  int fd_ = -1;
  bool closed_ = false;
  std::string buffer_;
  std::string head_;
  bool head_done_ = false;
  std::deque<StreamEvent> events_;
  std::vector<std::string> comments_;
  std::string retry_;
};

}  // namespace support
