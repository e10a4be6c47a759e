/*
 * Runs a command to its end and hands back its output and exit state, with helpers that prepare
 * the command's surroundings. RunProcess puts the wrapper before the command, forks, feeds
 * standard input, then collects both output pipes until they close or the deadline passes. RunVex
 * builds on it and searches the captured output for the texts gathered by RegisterSecret, a
 * process-wide set guarded by secrets_mu. A secret therefore has to be registered before the run
 * that should be checked for it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace vex::testing {

std::string VexBinary() { return VEX_BINARY; }

std::vector<std::string> AddressSpaceLimit(int64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // kSanitized has to be known at compile time. GCC announces AddressSanitizer with a macro, while
  // Clang answers through __has_feature, which is tested in a nested #if because a compiler
  // without it could not parse the expression.
  constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = false;
#endif
#else
  constexpr bool kSanitized = false;
#endif
  if (kSanitized) return {};
  // ulimit -v counts in KiB, so 1073741824 bytes become 1048576. "limited" fills $0, which leaves
  // "$@" as the whole command, and exec keeps the pid, so signals and the exit status are the
  // command's own.
  return {"bash", "-c", "ulimit -v " + std::to_string(bytes / 1024) + "; exec \"$@\"", "limited"};
}

std::vector<std::string> StderrOnTerminal() {
  // The script closes its copy of the slave side so that reading ends once the command's side is
  // closed. A command killed by a signal comes back as an ordinary exit code: wait() gives -9 for
  // SIGKILL, which becomes exit status 247.
  static const char kScript[] = R"(
import os, pty, subprocess, sys
master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[1:], stderr=slave)
os.close(slave)
seen = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:  # EIO once the child's side is closed
        break
    if not chunk:
        break
    seen += chunk
sys.stderr.buffer.write(seen)
sys.exit(child.wait())
)";
  return {"python3", "-c", kScript};
}
std::string SourceDir() { return VEX_SOURCE_DIR; }

namespace {

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  } else if (const char* path = getenv("PATH")) {
    env["PATH"] = path;
  }
  // Applied last, so the caller's entries win over inherited ones, and a nullopt can even remove
  // the PATH kept by clear_env.
  for (const auto& [k, v] : o.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& command, const ProcessOptions& options) {
  std::vector<std::string> argv = options.wrapper;
  argv.insert(argv.end(), command.begin(), command.end());
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = BuildEnv(options);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The directory changes before the exec, so a relative command path with a slash is resolved
    // against cwd. A failed chdir and a failed exec both give exit code 127.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // execvpe searches the PATH of the test process, not the one in envp.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends; an open write end here would keep the
  // reads below from ever seeing end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::thread watcher;
  if (options.watch) watcher = std::thread(options.watch, pid);
  // Feed stdin in full (tests pass small inputs), then close it.
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdin_data.empty()) {
    ssize_t unused = write(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
    (void)unused;
  }
  close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&result.out, &result.err};
  int open_count = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool timed_out = false;
  // Both pipes are drained in one loop, because a child that fills one pipe while the parent waits
  // on the other would block.
  while (open_count > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the closed pipe stays in the array without being
        // reported again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (watcher.joinable()) watcher.join();
  // A run that timed out reports -1 even if the child managed to exit normally just before the
  // kill.
  result.exit_code = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

namespace {

std::mutex secrets_mu;
std::set<std::string>& Secrets() {
  static std::set<std::string> secrets;
  return secrets;
}

}  // namespace

void RegisterSecret(const std::string& secret) {
  // An empty text is found in any string, so registering one would fail each RunVex call.
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(secrets_mu);
  Secrets().insert(secret);
}

ProcessResult RunVex(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv = {VexBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv, options);
  // The arguments themselves may hold the secret, so only the command is named.
  const std::string command = args.empty() ? "" : " " + args[0];
  std::lock_guard<std::mutex> lock(secrets_mu);
  for (const std::string& secret : Secrets()) {
    if (r.out.find(secret) != std::string::npos)
      ADD_FAILURE() << "vex-skill" << command << " printed a password on stdout";
    if (r.err.find(secret) != std::string::npos)
      ADD_FAILURE() << "vex-skill" << command << " printed a password on stderr";
  }
  return r;
}

void WriteTestFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  {
    // The inner block closes the stream, and so flushes the content, before chmod sets the mode;
    // chmod is needed because the mode of a newly created file depends on the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace vex::testing
