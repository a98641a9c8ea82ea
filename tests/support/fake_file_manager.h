#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>

namespace quorbel::test {

// A file manager (org.freedesktop.FileManager1) on the session bus, on its
// own connection in this process. Records each call as "ShowItems <uri>" or
// "ShowFolders <uri>".
class FakeFileManager {
 public:
  FakeFileManager();
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool start();
  void stop();
  std::vector<std::string> calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  QString connectionName_;
  std::unique_ptr<class FakeFileManagerObject> object_;
};

}  // namespace quorbel::test
