// quorbel-devserver: the application's servers on 127.0.0.1 for the demo.
//
//   quorbel-devserver --store DIR --info FILE
//
// The account's password and then, optionally, its e-mail are read from
// standard input (one line each), so neither shows in a process list.
// Writes the info keys that point a running copy at it to FILE (mode 0600),
// with "QuorbelDevSecret", the secret its state page asks for; prints
// "ready" and serves until SIGTERM or SIGINT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/devserver/dev_server.h"

int main(int argc, char** argv) {
  quorbel::devserver::DevServer::Options options;
  std::string infoFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--store") options.storeDir = argv[i + 1];
    else if (flag == "--info") infoFile = argv[i + 1];
    else {
      std::fprintf(stderr, "quorbel-devserver: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.storeDir.empty() || infoFile.empty()) {
    std::fprintf(stderr, "usage: quorbel-devserver --store DIR --info FILE\n");
    return 2;
  }
  std::getline(std::cin, options.password);
  if (options.password.empty()) {
    std::fprintf(stderr, "quorbel-devserver: no password on standard input\n");
    return 2;
  }
  if (std::string email; std::getline(std::cin, email) && !email.empty()) options.email = email;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the servers start their threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::filesystem::create_directories(options.storeDir);
  quorbel::devserver::DevServer server(options);
  {
    auto info = server.bundleInfo();
    info["QuorbelDevSecret"] = server.secret();
    const std::string text = info.dump(2) + "\n";
    // Made private before anything is in it; renamed into place whole.
    const std::string temporary = infoFile + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0 ||
        ::rename(temporary.c_str(), infoFile.c_str()) != 0) {
      std::perror("quorbel-devserver: info file");
      return 1;
    }
  }
  std::printf("ready %s\n", server.authBase().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // The last state, for whoever ran us.
  std::printf("%s\n", server.state().dump().c_str());
  return 0;
}
