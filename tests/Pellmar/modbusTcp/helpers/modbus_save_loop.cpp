// Kills a saver of modbus.json (below STATION_ROOT) at random moments and reads the file after
// every kill:
//
//   modbus_save_loop KILLS
//
// Each round forks a child that rewrites the file in a loop with changing values, as the station
// does when a client writes the HWB mode or safe-current registers. The child tells the parent of
// every save it has finished; the first one also says that it is saving at full speed (a child
// starts cold: under an emulator its first save alone takes longer than the kill window). From
// then on the parent lets it save for a random 0..3 ms, kills it with SIGKILL and parses the
// file. Prints "kills N changed M inside K" and exits 0 when the file was whole after every
// kill; otherwise prints the round and the file text and exits 1. M counts the kills that came
// after more saves than the first (the file had changed within the window), K those that cut a
// save short between the creation of its temporary file and the rename.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "modbus.h"
#include "station_path.h"
#include "whole_file.h"

namespace {

[[noreturn]] void SaveForEver(int done) {
  for (unsigned i = 0;; ++i) {
    if (HWB_SetModbusFile(i % 600, 1 + static_cast<int>(i % 2), static_cast<int>(i % 3)) != 0) _exit(2);
    if (write(done, "S", 1) != 1) _exit(3);
  }
}

// Saves the child reported, once it is gone (the pipe then ends).
int CountSaves(int fd) {
  int saves = 0;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      saves += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return saves;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const int kills = argc > 1 ? atoi(argv[1]) : 1000;
  const std::string path = StationPath(kModbusFile);
  bool opened = false;
  ModbusReadText(path, &opened);
  if (!opened) {
    printf("no %s\n", path.c_str());
    return 1;
  }
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> pause(0, 3000);  // us
  int changed = 0;
  int inside = 0;
  for (int round = 0; round < kills; ++round) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(pipeFds[0]);
      SaveForEver(pipeFds[1]);
    }
    close(pipeFds[1]);
    pollfd p{pipeFds[0], POLLIN, 0};
    char first = 0;
    const bool began = poll(&p, 1, 20000) == 1 && read(pipeFds[0], &first, 1) == 1;
    if (began) usleep(static_cast<useconds_t>(pause(gen)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const int later = CountSaves(pipeFds[0]);
    close(pipeFds[0]);
    if (!began || !WIFSIGNALED(status)) {
      printf("round %d: the saver did not run (status %d)\n", round, status);
      return 1;
    }
    const std::string text = ModbusReadText(path, &opened);
    MODBUS_FILE_PARA para{};
    std::string why;
    if (!opened || ModbusParaParse(text.c_str(), &para, &why) != 0) {
      printf("round %d: %s\n%s\n", round, why.c_str(), text.c_str());
      return 1;
    }
    changed += later > 0;
    // Every save renames its temporary file away, the child's first one too: one that is there
    // now was left by the save the kill cut short (and is cleared, as a start of the station does).
    inside += !RemoveStaleTemps(path).empty();
  }
  printf("kills %d changed %d inside %d\n", kills, changed, inside);
  return 0;
}
