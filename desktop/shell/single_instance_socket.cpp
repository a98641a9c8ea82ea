// The running copy's side of the single-instance socket.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <QObject>

#include "desktop/capture/recordings_store.h"
#include "desktop/shell/single_instance.h"

namespace quorbel::SingleInstance {

std::filesystem::path socketFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::filesystem::path folder = std::filesystem::path(runtime) / "quorbel";
    if (ensurePrivateFolder(folder)) return folder;
  }
  return RecordingsStore::supportRoot();
}

std::filesystem::path socketPath() { return socketFolder() / "single.sock"; }

Listener::Listener(RevealHandler reveal, CallbackHandler callback)
    : reveal_(std::move(reveal)), callback_(std::move(callback)), context_(std::make_unique<QObject>()) {}

Listener::~Listener() { close(); }

void Listener::close() {
  if (serving_ == nullptr) return;
  serving_->removeSocketFile();
  const int fd = serving_->stop().first;
  if (fd >= 0) ::close(fd);
  serving_ = nullptr;
  own_.reset();
}

bool Listener::listen(const std::filesystem::path& path, std::string* why) {
  close();
  auto own = std::make_unique<EarlyListener>();
  if (!own->listen(path, why)) return false;
  own_ = std::move(own);
  serving_ = own_.get();
  handOnEarly();
  return true;
}

bool Listener::takeOver(EarlyListener& early, std::string* why) {
  if (!early.listening()) {
    if (why != nullptr) *why = "раньше не слушали";
    return false;
  }
  close();
  serving_ = &early;
  return true;
}

void Listener::handOnEarly() {
  if (serving_ == nullptr) return;
  QObject* context = context_.get();
  const auto taken = serving_->handTo([this, context](Message message) {
    QMetaObject::invokeMethod(
        context, [this, message = std::move(message)] { handle(message); }, Qt::QueuedConnection);
  });
  for (const Message& message : taken) handle(message);
}

void Listener::handle(const Message& message) {
  switch (message.kind) {
    case Message::Kind::reveal:
      if (reveal_) reveal_(message.value);
      return;
    case Message::Kind::callback:
      // The address carries a sign-in code: it is handed on, never logged.
      if (callback_) callback_(message.value);
      return;
    case Message::Kind::action:
      if (action_) action_(message.value);
      return;
    case Message::Kind::invalid:
      return;
  }
}

}  // namespace quorbel::SingleInstance
