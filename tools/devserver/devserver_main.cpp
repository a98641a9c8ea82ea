// quorbel-devserver: the application's servers on 127.0.0.1 for the demo.
//
//   quorbel-devserver --store DIR --info FILE [--email ADDRESS]
//
// The account's password is read from standard input (one line), so it
// never shows in a process list. Writes the info keys that point a running
// copy at it to FILE, prints "ready" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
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
    else if (flag == "--email") options.email = argv[i + 1];
    else {
      std::fprintf(stderr, "quorbel-devserver: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.storeDir.empty() || infoFile.empty()) {
    std::fprintf(stderr, "usage: quorbel-devserver --store DIR --info FILE [--email ADDRESS]\n");
    return 2;
  }
  std::getline(std::cin, options.password);
  if (options.password.empty()) {
    std::fprintf(stderr, "quorbel-devserver: no password on standard input\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the servers start their threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::filesystem::create_directories(options.storeDir);
  quorbel::devserver::DevServer server(options);
  {
    const std::string temporary = infoFile + ".part";
    std::ofstream out(temporary, std::ios::trunc);
    out << server.bundleInfo().dump(2) << "\n";
    out.close();
    std::filesystem::rename(temporary, infoFile);
  }
  std::printf("ready %s\n", server.authBase().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // The last state, for whoever ran us.
  std::printf("%s\n", server.state().dump().c_str());
  return 0;
}
