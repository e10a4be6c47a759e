/*
 * Starts a long-running helper program and follows it through its log file. Start resolves the
 * program, forks and sends the child's output to the log; WaitForLine then rereads that log while
 * Running tells it whether the child is still alive. The methods share pid_, where -1 means there
 * is nothing to signal or reap, and log_file_, which stays set after the child ends so that
 * LogTail can still show why it failed.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vex::testing {

std::string FindExecutable(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory: with PATH "/a::/b" the name "x" is tried as
    // /a/x, ./x and /b/x.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return "";
}

std::string ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_file,
                                const std::map<std::string, std::string>& env) {
  std::string binary = FindExecutable(argv.at(0));
  if (binary.empty()) {
    return "cannot find " + argv[0] + " (run scripts/install-deps.sh to install the test dependencies)";
  }
  log_file_ = log_file;
  // Truncating keeps WaitForLine from matching a line that an earlier run left in the same file.
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return "cannot create " + log_file;

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execve does no PATH search, so the child needs the resolved path here.
  args[0] = const_cast<char*>(binary.c_str());
  args.push_back(nullptr);
  // These pointers refer into env_strings, which must not grow from here on: a reallocation would
  // leave them dangling.
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return "fork failed";
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);  // the parent died before prctl took effect
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::setpgid(0, 0);  // keeps terminal signals meant for the test runner away
    ::execve(args[0], args.data(), envp.data());
    // By now the parent may have returned success from Start, so a failed exec shows up only as a
    // child that has exited.
    _exit(127);
  }
  ::close(log_fd);
  pid_ = pid;
  return "";
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // waitpid has reaped the child and its pid may be reused, so pid_ is cleared to keep Stop from
  // signalling another process.
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& needle,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    // Each round reads from the start of the log, so a line written before this call is found too.
    std::ifstream in(log_file_);
    std::string line;
    while (std::getline(in, line)) {
      // A line still being written has no newline yet; only whole lines count.
      if (in.eof()) break;
      if (line.find(needle) != std::string::npos) return line;
    }
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    // The pauses grow as 5, 10, 20, 40 and then 50 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {  // up to 1 s
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ChildProcess::LogTail(size_t max_bytes) const {
  std::ifstream in(log_file_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > max_bytes) text = "..." + text.substr(text.size() - max_bytes);
  return text;
}

}  // namespace vex::testing
