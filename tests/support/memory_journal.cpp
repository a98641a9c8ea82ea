#include "tests/support/memory_journal.h"

#include <mutex>

namespace quorbel::test {

struct MemoryJournal::State {
  std::mutex mutex;
  std::optional<upload::UploadJournalRecord> record;
};

MemoryJournal::MemoryJournal() : state_(std::make_shared<State>()) {}

upload::UploadJournalStore MemoryJournal::store() const {
  auto state = state_;
  return upload::UploadJournalStore(
      [state] {
        std::lock_guard lock(state->mutex);
        return state->record ? upload::JournalRead::found(*state->record)
                             : upload::JournalRead::absent();
      },
      [state](const upload::UploadJournalRecord& r, upload::JournalWrite) {
        std::lock_guard lock(state->mutex);
        state->record = r;
        return true;
      });
}

std::optional<upload::UploadJournalRecord> MemoryJournal::record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

}  // namespace quorbel::test
