// What a client asks of GET /events, from its target's query and its
// Last-Event-ID header:
//   ?service=NAME           the events about this service (repeatable)
//   ?type=changed,put       the events of these types (repeatable, or
//                           comma-separated)
//   ?last_event_id=ID       resume after this event (as the header does,
//                           for clients that cannot set headers)
// Pure: a bad query is refused with the text the client gets; a header
// that names no event of ours asks for a reading marked as a reset.
#pragma once

#include "base/error.h"
#include "events/event_feed.h"
#include "server/http.h"

namespace corvane {

Result<SubscribeRequest> DecodeEventsRequest(const HttpRequest& r);

}  // namespace corvane
