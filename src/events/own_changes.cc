#include "events/own_changes.h"

#include <algorithm>
#include <cstddef>

#include "engine/tool_options.h"

namespace corvane {

void OwnChanges::Notice(const LedgerEvent& event) {
  using Kind = LedgerEvent::Kind;
  if (event.kind != Kind::kSetting && event.kind != Kind::kSet) return;
  for (std::size_t i = 0; i < event.values.size() && i < event.fields.size(); ++i) {
    for (Field field : kAllFields) {
      if (!(event.fields[i] & Bit(field))) continue;
      const auto key = std::pair(event.values[i].Name, field);
      if (event.kind == Kind::kSetting) {
        ++started_;
        fields_[key] = Own{event.values[i], std::nullopt, started_};
      } else if (auto it = fields_.find(key); it != fields_.end()) {
        it->second.until = now_() + grace_;
      }
    }
  }
}

bool OwnChanges::Claim(const std::string& service, Field field, const ServiceSettings& now,
                       std::uint64_t read_from) {
  auto it = fields_.find({service, field});
  if (it == fields_.end()) return false;
  const Own& own = it->second;
  // Begun after the reading did: the reading shows the helper's change
  // only where the field already holds what it set.
  if (own.begun > read_from && !SameField(now, own.after, field)) return false;
  // While its invocations run, whatever the field holds is a step of the
  // helper's; once they have ended, only what it set is, for a short while.
  const bool landed = SameField(now, own.after, field);
  const bool running = !own.until;
  const bool fresh = running || now_() <= *own.until;
  if (landed || !fresh) fields_.erase(it);
  return running || (landed && fresh);
}

void OwnChanges::Expire() {
  const auto at = now_();
  std::erase_if(fields_, [&](const auto& entry) { return entry.second.until && at > *entry.second.until; });
}

bool OwnChanges::Running() const {
  return std::any_of(fields_.begin(), fields_.end(), [](const auto& entry) { return !entry.second.until; });
}

}  // namespace corvane
