// A child process for whole-process tests: started with an exact environment, its stderr and
// stdout collected line by line, signalled and reaped. Blocking calls, each bounded by a
// timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murlow::testing {

class Process {
 public:
  // Starts `binary` in `workdir` with `args` and exactly `env` (no inherited variables).
  Process(const std::string& binary, const std::string& workdir,
          const std::map<std::string, std::string>& env, std::vector<std::string> args = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads stderr until a line contains `needle`; that line, or nothing on timeout or exit.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout);
  // Every stderr line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  void Signal(int sig);
  // For signalling from another thread: stays this process's until Wait has reaped it.
  pid_t Pid() const { return pid_; }
  // The exit status, or nothing when it did not exit in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// A loopback port that was free a moment ago.
int FreePort();

// The value of `key=` in a log line (quoted values unquoted), or "".
std::string LogAttr(const std::string& line, const std::string& key);

}  // namespace murlow::testing
