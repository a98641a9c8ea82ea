#pragma once

#include <filesystem>
#include <memory>

namespace quorbel {

// A recording file in use: an advisory lock on the file itself, held by the
// copy of the application that writes, judges or sends it, for as long as it
// does. Other copies leave a held file alone. The lock follows the file
// through renames and ends with the process, so a copy that died holds
// nothing.
//
// Only a lock another descriptor holds makes a file held. Where the file
// system takes no locks at all (a network home without a lock service) the
// lock is said once in the log and every file counts as free. The
// application's one-copy lock fails there too: what keeps a second copy off
// the same files is the start, which hands over to the copy answering on
// the single-instance socket, or ends with a message while another copy
// runs on the same folder without answering.
class FileHold {
 public:
  // Creates the file, empty, private to the user, and already held: no other
  // copy ever sees it unheld. Absent when it cannot be created.
  static std::unique_ptr<FileHold> create(const std::filesystem::path& file);
  // Holds a file that exists; absent when another holds it or it cannot be
  // opened.
  static std::unique_ptr<FileHold> tryHold(const std::filesystem::path& file);
  // Whether someone else holds the file now.
  static bool heldElsewhere(const std::filesystem::path& file);

  // The lock call (flock's shape). Tests put a file system without locks in
  // its place; answers the call it replaces.
  using LockCall = int (*)(int fd, int operation);
  static LockCall swapLockCall(LockCall call);

  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  explicit FileHold(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorbel
