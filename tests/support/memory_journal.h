#pragma once

#include <memory>
#include <optional>

#include "upload_core/upload_journal_store.h"

namespace quorbel::test {

// A journal record kept in memory, for runs that need no sidecar. Copies of
// the store share the record.
class MemoryJournal {
 public:
  MemoryJournal();
  upload::UploadJournalStore store() const;
  std::optional<upload::UploadJournalRecord> record() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorbel::test
