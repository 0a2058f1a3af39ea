#include "support/event_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "support/connect.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

EventStreamReader::EventStreamReader(const std::string& sock, std::string_view target,
                                     std::string_view last_event_id)
    : fd_(Connect(sock)) {
  if (fd_ < 0) return;
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n";
  if (!last_event_id.empty()) request += "Last-Event-ID: " + std::string(last_event_id) + "\r\n";
  request += "\r\n";
  if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) closed_ = true;
}

EventStreamReader::~EventStreamReader() {
  if (fd_ >= 0) close(fd_);
}

bool EventStreamReader::ReadSome(std::chrono::milliseconds limit) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(limit.count()));
  if (ready < 0 && errno != EINTR) closed_ = true;
  if (ready <= 0) return !closed_;
  char buf[16384];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  Parse();
  return true;
}

void EventStreamReader::Parse() {
  if (!head_done_) {
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    head_done_ = true;
  }
  for (;;) {
    const std::size_t end = buffer_.find("\n\n");
    if (end == std::string::npos) return;
    const std::string block = buffer_.substr(0, end + 1);
    buffer_.erase(0, end + 2);
    StreamEvent event;
    bool any = false;
    for (std::size_t at = 0; at < block.size();) {
      const std::size_t nl = block.find('\n', at);
      const std::string line = block.substr(at, nl - at);
      at = nl + 1;
      if (line.starts_with(":")) {
        comments_.push_back(line.substr(1));
      } else if (line.starts_with("id: ")) {
        event.id = line.substr(4);
      } else if (line.starts_with("retry: ")) {
        retry_ = line.substr(7);
      } else if (line.starts_with("event: ")) {
        event.name = line.substr(7);
        any = true;
      } else if (line.starts_with("data: ")) {
        if (!event.data.empty()) event.data += '\n';
        event.data.append(line, 6);
        any = true;
      }
    }
    if (any) events_.push_back(std::move(event));
  }
}

std::optional<StreamEvent> EventStreamReader::Next(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (events_.empty()) {
    if (Clock::now() >= end || !ReadSome(std::chrono::milliseconds(MillisecondsLeft(end)))) {
      if (events_.empty()) return std::nullopt;
    }
  }
  StreamEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<StreamEvent> EventStreamReader::Until(std::string_view name, std::string_view needle,
                                                    std::vector<StreamEvent>* passed,
                                                    std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (std::optional<StreamEvent> event = Next(std::chrono::milliseconds(MillisecondsLeft(end)))) {
    if (event->name == name && event->data.find(needle) != std::string::npos) return event;
    if (passed) passed->push_back(std::move(*event));
  }
  return std::nullopt;
}

bool EventStreamReader::ClosedWithin(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!closed_ && Clock::now() < end) ReadSome(std::chrono::milliseconds(MillisecondsLeft(end)));
  return closed_;
}

}  // namespace support
