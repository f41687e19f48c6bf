// A host process for the process tests: spawns `/bin/sh -c <argv[1]>` in a group of its own from a thread
// that ends right after the spawn, copies the child's first output line to its own standard output, and then
// waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "kelvo/platform/process.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kelvo::Result<kelvo::process::Child> spawned = kelvo::make_error("not spawned");
  std::thread([&] {
    kelvo::process::SpawnRequest request{"/bin/sh", {"-c", argv[1]}};
    request.own_group = true;
    spawned = kelvo::process::spawn(request);
  }).join();
  if (!spawned) {
    std::printf("error %s\n", spawned.error().c_str());
    return 1;
  }
  std::string line;
  char c = 0;
  while (spawned->stdout_pipe.read(&c, 1) == 1 && c != '\n') line += c;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  for (int i = 0; i < 600; ++i) ::sleep(1);  // bounded: the test kills it long before
  return 0;
}
