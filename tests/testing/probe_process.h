// One run of a probe program in a process of its own, for tests of paths
// that end the process (fatal exits, the per-host lock): its standard output
// and error go to files in a given directory, its standard input is a pipe
// that the test closes to let a waiting probe finish. A probe still running
// when the object goes is killed. No test framework inside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProbeProcess {
 public:
  // Runs `program` with `args` and `env` added to this environment (from
  // which __QV_SUPERVISOR is removed); `stderr_fd`, when given, becomes its
  // standard error in place of the file.
  ProbeProcess(std::string program, const std::filesystem::path& dir, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}, int stderr_fd = -1)
      : out_(dir / ("out-" + std::to_string(counter_))),
        err_(dir / ("err-" + std::to_string(counter_))) {
    ++counter_;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;  // pid() stays -1: nothing runs
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);  // only the dup'ed stdin survives exec
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = stderr_fd >= 0 ? stderr_fd : ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      ::unsetenv("__QV_SUPERVISOR");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~ProbeProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  void closeStdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // Waits up to `limit` for the exit; returns the raw wait status, or -1
  // when the probe is still running (it is killed with the object).
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  int exitCode(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int s = wait(limit);
    return s >= 0 && WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  }
  // Waits up to 10 s until the probe has written `text` on standard output.
  bool waitForOutput(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string out() const { return ReadWholeFile(out_); }
  std::string err() const { return ReadWholeFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool waited_ = false;
};

}  // namespace qv::testing
