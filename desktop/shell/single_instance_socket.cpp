// The running copy's side of the single-instance socket.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "desktop/capture/recordings_store.h"
#include "desktop/shell/single_instance.h"

namespace quorbel::SingleInstance {

namespace {

// How long a connection may take to say what it wants.
constexpr int kReadLimitMs = 5000;

}  // namespace

std::filesystem::path socketFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::filesystem::path folder = std::filesystem::path(runtime) / "quorbel";
    if (ensurePrivateFolder(folder)) return folder;
  }
  return RecordingsStore::supportRoot();
}

std::filesystem::path socketPath() { return socketFolder() / "single.sock"; }

Listener::Listener(RevealHandler reveal, CallbackHandler callback)
    : reveal_(std::move(reveal)), callback_(std::move(callback)) {}

Listener::~Listener() = default;

void Listener::close() { server_.reset(); }

bool Listener::listen(const std::filesystem::path& path, std::string* why) {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(path.string());
  // Only the lock's holder gets here, so a socket file already there was
  // left by a copy that is gone.
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    if (why != nullptr) *why = server_->errorString().toStdString();
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                   [this] { accept(); });
  return true;
}

bool Listener::takeOver(EarlyListener& early, std::string* why) {
  auto [fd, taken] = early.stop();
  early_ = std::move(taken);
  if (fd < 0) {
    if (why != nullptr) *why = "раньше не слушали";
    return false;
  }
  server_ = std::make_unique<QLocalServer>();
  if (!server_->listen(static_cast<qintptr>(fd))) {
    if (why != nullptr) *why = server_->errorString().toStdString();
    server_.reset();
    ::close(fd);
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
  return true;
}

void Listener::handOnEarly() {
  for (const Message& message : std::exchange(early_, {})) {
    if (message.kind == Message::Kind::reveal && reveal_) reveal_(message.value);
    if (message.kind == Message::Kind::callback && callback_) callback_(message.value);
    if (message.kind == Message::Kind::action && action_) action_(message.value);
  }
}

void Listener::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
      std::fprintf(stderr, "single: чужой собеседник на сокете отвергнут\n");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, socket, buffer, finished, uid = peer.uid](bool complete) {
      if (*finished) return;
      *finished = true;
      if (complete && handle(buffer->toStdString(), uid) &&
          socket->state() == QLocalSocket::ConnectedState) {
        // The sender waits for this: without it, it takes this copy for one
        // that is quitting and waits for the lock instead.
        socket->write(kTakenReply, sizeof(kTakenReply) - 1);
        socket->flush();
      }
      socket->disconnectFromServer();
      socket->deleteLater();
    };
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, finish] {
      buffer->append(socket->readAll());
      if (static_cast<std::size_t>(buffer->size()) > kMaxMessageBytes) {
        std::fprintf(stderr, "single: слишком длинное сообщение на сокете отброшено\n");
        finish(false);
      } else if (decodeMessage(buffer->toStdString()).kind != Message::Kind::invalid) {
        // Answered while the connection is still open: once the sender's end
        // of the stream is read, the socket closes and takes no answer.
        finish(true);
      }
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer, finish] {
      buffer->append(socket->readAll());
      finish(static_cast<std::size_t>(buffer->size()) <= kMaxMessageBytes);
    });
    QTimer::singleShot(kReadLimitMs, socket, [finish] { finish(false); });
    // A sender that closed before we got here.
    if (socket->state() != QLocalSocket::ConnectedState) {
      buffer->append(socket->readAll());
      finish(true);
    }
  }
}

bool Listener::handle(const std::string& bytes, unsigned /*peerUid*/) {
  const Message message = decodeMessage(bytes);
  switch (message.kind) {
    case Message::Kind::reveal:
      if (reveal_) reveal_(message.value);
      return true;
    case Message::Kind::callback:
      // The address carries a sign-in code: it is handed on, never logged.
      if (callback_) callback_(message.value);
      return true;
    case Message::Kind::action:
      if (!action_) return false;
      action_(message.value);
      return true;
    case Message::Kind::invalid:
      std::fprintf(stderr, "single: непонятное сообщение на сокете отброшено\n");
      return false;
  }
  return false;
}

}  // namespace quorbel::SingleInstance
