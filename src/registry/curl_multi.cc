#include "registry/curl_multi.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "registry/curl_share.h"

namespace vex::registry {

namespace {

// Longest sleep of the driving thread between two looks at its transfers;
// libcurl wakes it sooner when a socket or one of its own timers needs it.
constexpr int kPollMs = 1000;

// One transfer handed to the driver, and its outcome.
struct Job {
  CURL* easy = nullptr;
  CURLcode result = CURLE_OK;
  bool done = false;
};

class MultiDriver {
 public:
  // The process's driver, or null when libcurl or a thread could not be had.
  static MultiDriver* Get() {
    static MultiDriver* driver = Create();
    return driver;
  }

  CURLcode Run(CURL* easy) {
    Job job;
    job.easy = easy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return CURLE_FAILED_INIT;
      incoming_.push_back(&job);
    }
    curl_multi_wakeup(multi_);
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&job] { return job.done; });
    return job.result;
  }

 private:
  explicit MultiDriver(CURLM* multi) : multi_(multi) {}

  static MultiDriver* Create() {
    // libcurl's global set-up first: the exit handler registered below then
    // runs before the TLS library's own, while connections can still be closed.
    SharedCurlHandle();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return nullptr;
    auto* driver = new MultiDriver(multi);
    try {
      driver->thread_ = std::thread([driver] { driver->Loop(); });
    } catch (const std::system_error&) {
      curl_multi_cleanup(multi);
      delete driver;
      return nullptr;
    }
    std::atexit([] { Get()->Stop(); });
    return driver;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  void Loop() {
    while (AddIncoming()) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      FinishDone();
      curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
    // The process is ending: whatever still runs is given up.
    for (auto& [easy, job] : running_) {
      curl_multi_remove_handle(multi_, easy);
      Finish(job, CURLE_ABORTED_BY_CALLBACK);
    }
    running_.clear();
    curl_multi_cleanup(multi_);
  }

  // Starts the transfers handed in since the last turn; false once stopping.
  bool AddIncoming() {
    std::vector<Job*> incoming;
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming.swap(incoming_);
      if (stopping_) {
        for (Job* job : incoming) FinishLocked(job, CURLE_FAILED_INIT);
        return false;
      }
    }
    for (Job* job : incoming) {
      if (curl_multi_add_handle(multi_, job->easy) == CURLM_OK) {
        running_[job->easy] = job;
      } else {
        Finish(job, CURLE_FAILED_INIT);
      }
    }
    return true;
  }

  void FinishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);  // msg is gone from here on
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      Job* job = it->second;
      running_.erase(it);
      Finish(job, result);
    }
  }

  void Finish(Job* job, CURLcode result) {
    std::lock_guard<std::mutex> lock(mu_);
    FinishLocked(job, result);
  }
  void FinishLocked(Job* job, CURLcode result) {
    job->result = result;
    job->done = true;
    done_cv_.notify_all();
  }

  CURLM* const multi_;
  std::mutex mu_;                    // guards incoming_, stopping_ and each Job's result and done
  std::condition_variable done_cv_;  // a Job is done
  std::vector<Job*> incoming_;
  bool stopping_ = false;
  std::map<CURL*, Job*> running_;  // the driving thread's alone
  std::thread thread_;
};

}  // namespace

CURLcode PerformShared(CURL* easy) {
  MultiDriver* driver = MultiDriver::Get();
  return driver != nullptr ? driver->Run(easy) : CURLE_FAILED_INIT;
}

}  // namespace vex::registry
