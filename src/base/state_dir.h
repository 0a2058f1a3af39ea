// The folders a root helper works in, trusted only when no other user can
// change them, and the state folder's files, reached through the folder's
// descriptor and never through a symbolic link.
//
// A folder is safe when every folder on its path is owned by root or by
// this process's effective user and writable by nobody else, and every
// symbolic link on the way is owned by root or that user: then no one else
// can swap an element of the path between a check and a use. A folder on
// the way that is sticky and root's (/tmp, /private/tmp) is safe too, since
// there others can neither rename nor remove what is not theirs; the folder
// itself may be such a folder only where the caller allows it (a socket's
// folder). This is the check sshd's StrictModes makes of a user's files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// Checks the existing folder `path` (relative paths against the working
// directory). A refusal names the folder at fault and what to change:
// "bad ownership or modes for folder /x: writable by group or others (bits
// 0777); fix: chmod go-w /x". A path that cannot be followed (missing, not
// a folder) fails with the system's error and errno.
Status CheckOwnedFolder(const std::string& path, bool allow_sticky_root_owned);

// An open state folder, held by its descriptor: its files are opened from
// it, so that what a check found is what is used.
class StateDir {
 public:
  // Opens the folder `path`, creating it (and its missing parents) with the
  // bits 0700 when missing. Refuses a symbolic link as the folder, and a
  // folder that CheckOwnedFolder refuses (sticky folders included).
  static Result<StateDir> Open(const std::string& path);

  StateDir(StateDir&& other) noexcept;
  StateDir& operator=(StateDir&& other) noexcept;
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir();

  // The content of the file `name`, or nullopt when there is none. Fails,
  // with an error that quotes nothing of the file, for a symbolic link, a
  // file that is not a regular one (a FIFO is opened without waiting for a
  // writer and never read), one with more than one link (a hard link
  // someone made to it), one that another user owns or may write, and one
  // larger than `max_bytes`.
  Result<std::optional<std::string>> Read(std::string_view name, std::size_t max_bytes) const;

  // Renames the file `name` to "NAME.bad-TIME" (seconds since the epoch)
  // without opening it; returns the new name.
  Result<std::string> SetAside(std::string_view name) const;

  // Replaces the file `name` so that a reader finds the old file or the new
  // one, never a part: a temporary file of bits 0600, flushed to the disk
  // (platform::SyncFile), renamed over the old one, and the folder flushed.
  Status WriteAtomically(std::string_view name, std::string_view text) const;

  // Appends `text` to the existing file `name`, flushed to the disk. A
  // write cut short may leave a part of `text` at the file's end.
  Status Append(std::string_view name, std::string_view text) const;

  // Removes the file `name`; none there is fine.
  Status Remove(std::string_view name) const;

  // The folder's path as given to Open.
  const std::string& path() const { return path_; }

 private:
  StateDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string PathOf(std::string_view name) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace corvane
