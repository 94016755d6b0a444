/*
 * Runs a child with posix_spawn, sending its stdout and stderr into one pipe whose read end the
 * Process keeps. readSome is the only reader: it splits what arrives into complete lines in lines_
 * and keeps any unterminated tail in partial_. Both WaitForLine and Wait drive it. Once Wait has
 * reaped the child and recorded status_, Signal and the destructor leave the pid alone. FreePort
 * and LogAttr are standalone helpers for tests that start servers and parse their logs.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace murlow::testing {

using Clock = std::chrono::steady_clock;

Process::Process(const std::string& binary, const std::string& workdir,
                 const std::map<std::string, std::string>& env, std::vector<std::string> args) {
  int pipefd[2];
  // O_CLOEXEC keeps both ends out of the child. The spawn's dup2 actions then give it the write
  // end as stdout and stderr, and dup2 copies do not carry the close-on-exec flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // envText owns the strings that envp points into, so it must outlive posix_spawn; args and argv
  // are tied the same way.
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the binary path itself.
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A non-portable extension that makes the child start in workdir.
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end so that, once the child exits, reads see end of
  // file instead of waiting forever.
  close(pipefd[1]);
  stderr_ = pipefd[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + binary);
}

Process::~Process() {
  // A set status_ means Wait already reaped the child, and its pid may belong to another process
  // by now.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stderr_ >= 0) close(stderr_);
}

bool Process::readSome(std::chrono::milliseconds timeout) {
  // Returns false on timeout, poll error, end of file or read error, and true only when bytes were
  // added.
  pollfd p{stderr_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = read(stderr_, buf, sizeof buf);
  if (n <= 0) return false;
  partial_.append(buf, static_cast<size_t>(n));
  // Only newline-terminated text becomes a line. For example, reading "a\nb" adds "a" and leaves
  // "b" in partial_ until its newline arrives, so a final unterminated line never reaches lines_.
  for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::string> Process::WaitForLine(const std::string& needle,
                                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // seen restarts at zero on each call, so a line read by an earlier call can still match.
  size_t seen = 0;
  while (true) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(needle) != std::string::npos) return lines_[seen];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // readSome returning false means either the deadline has passed or no data came. Any case not
    // caught below loops again.
    if (left.count() <= 0 || !readSome(left)) {
      if (Clock::now() >= deadline) return std::nullopt;
      // End of output: the process is gone.
      pollfd p{stderr_, POLLIN, 0};
      // POLLHUP without POLLIN means the write end is closed and nothing is left to read, so no
      // matching line can arrive.
      if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return std::nullopt;
    }
  }
}

void Process::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int st = 0;
    // WNOHANG keeps the check from blocking so the deadline can be tested between tries.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as is; a death by signal gives 128 plus the signal number, so SIGKILL
      // yields 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Draining stderr also paces the loop and keeps a chatty child from blocking on its pipe.
    if (!readSome(std::chrono::milliseconds(20))) usleep(5000);
  }
  // After reaping, the pipe is drained without waiting so lines_ holds the child's last output.
  while (readSome(std::chrono::milliseconds(0))) {
  }
  return status_;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. Closing
// the socket frees that port for the caller to bind.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string LogAttr(const std::string& line, const std::string& key) {
  // The leading space keeps "id=" from matching inside "user_id=". A key at the very start of the
  // line is therefore not found.
  std::string marker = " " + key + "=";
  size_t at = line.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // A quoted value runs to the next unescaped quote, and each backslash is dropped while the
  // character after it is kept. For example, k="a\"b" gives a"b. An unclosed quote takes the rest
  // of the line.
  if (at < line.size() && line[at] == '"') {
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
    return out;
  }
  // An unquoted value ends at the next space or at the end of the line.
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace murlow::testing
