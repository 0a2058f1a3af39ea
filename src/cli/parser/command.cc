#include "cli/parser/command.h"

#include <algorithm>
#include <iostream>

namespace cli {

Command::Command(std::string name, std::string short_desc, Action action)
    : name_(std::move(name)), short_desc_(std::move(short_desc)), action_(std::move(action)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

void Command::WriteDefault(const Flag& flag) {
  if (flag.bool_target) *flag.bool_target = flag.default_value == "true";
  if (flag.string_target) *flag.string_target = flag.default_value;
  if (flag.list_target) flag.list_target->clear();
}

void Command::AddFlag(Flag flag) {
  WriteDefault(flag);
  local_flags_.push_back(std::move(flag));
}

void Command::AddPersistentFlag(Flag flag) {
  WriteDefault(flag);
  persistent_flags_.push_back(std::move(flag));
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::Path() const {
  return parent_ ? parent_->Path() + " " + name_ : name_;
}

std::ostream& Command::out() {
  Command& root = Root();
  return root.out_ ? *root.out_ : std::cout;
}

std::ostream& Command::err() {
  Command& root = Root();
  return root.err_ ? *root.err_ : std::cerr;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : commands_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

std::vector<const Command*> Command::ListedCommands() const {
  std::vector<const Command*> listed;
  for (const auto& c : commands_)
    if (c->runnable() || !c->ListedCommands().empty()) listed.push_back(c.get());
  std::ranges::sort(listed, {}, &Command::name_);
  return listed;
}

std::vector<const Flag*> Command::OwnFlags() const {
  std::vector<const Flag*> flags;
  for (const Flag& f : local_flags_) flags.push_back(&f);
  for (const Flag& f : persistent_flags_) flags.push_back(&f);
  return flags;
}

std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> flags = OwnFlags();
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const Flag& f : c->persistent_flags_) {
      if (std::ranges::none_of(flags, [&](const Flag* g) { return g->name == f.name; }))
        flags.push_back(&f);
    }
  }
  return flags;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> flags = AllFlags();
  const size_t own = local_flags_.size() + persistent_flags_.size();
  flags.erase(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(own));
  return flags;
}

const Flag* Command::LookupFlag(std::string_view name) const {
  for (const Flag* f : AllFlags())
    if (f->name == name) return f;
  return nullptr;
}

const Flag* Command::LookupShorthand(char letter) const {
  if (letter == 0) return nullptr;
  for (const Flag* f : AllFlags())
    if (f->shorthand == letter) return f;
  return nullptr;
}

void Command::PrepareHelpFlag() {
  help_requested_ = false;
  if (LookupFlag("help")) return;
  Flag help;
  help.name = "help";
  help.shorthand = LookupShorthand('h') ? 0 : 'h';
  help.kind = Flag::Kind::kBool;
  help.usage = "help for " + name_;
  help.default_value = "false";
  help.bool_target = &help_requested_;
  AddFlag(std::move(help));
}

}  // namespace cli
