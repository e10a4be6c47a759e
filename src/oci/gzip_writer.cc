#include "oci/gzip_writer.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vex::oci {

namespace {

using base::Status;

constexpr int kLevel = 6;
constexpr int kMaxThreads = 4;
// Blocks in flight per worker: one being compressed, one waiting.
constexpr size_t kJobsPerWorker = 2;

// The fixed gzip header: deflate, no flags, no time, no extra flags, Unix.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

struct Job {
  std::string input;  // one block
  std::string dict;   // the input just before it, at most kDictSize bytes
  bool last = false;
  std::string output;  // raw deflate, ending on a byte boundary
  uLong crc = 0;       // CRC-32 of input
  Status status;
  bool done = false;  // guarded by the pool's mutex once queued
};

// One raw deflate stream, reset for every block.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Compress(Job& job) {
    job.crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(job.input.data()),
                    static_cast<uInt>(job.input.size()));
    if (!ok_ || deflateReset(&zs_) != Z_OK) {
      job.status = Status::Internal("failed to compress layer: deflate could not start");
      return;
    }
    if (!job.dict.empty() && deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(job.dict.data()),
                                                  static_cast<uInt>(job.dict.size())) != Z_OK) {
      job.status = Status::Internal("failed to compress layer: deflate refused its dictionary");
      return;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(job.input.data());
    zs_.avail_in = static_cast<uInt>(job.input.size());
    job.output.resize(deflateBound(&zs_, static_cast<uLong>(job.input.size())) + 16);
    size_t have = 0;
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(job.output.data() + have);
      zs_.avail_out = static_cast<uInt>(job.output.size() - have);
      int rc = deflate(&zs_, flush);
      have = job.output.size() - zs_.avail_out;
      if (rc == Z_STREAM_ERROR) {
        job.status = Status::Internal("failed to compress layer: deflate failed");
        return;
      }
      // A sync flush is complete once deflate stops short of the buffer's end.
      if (job.last ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out > 0) break;
      if (zs_.avail_out == 0) job.output.resize(job.output.size() * 2);
    }
    job.output.resize(have);
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

struct GzipWriter::Impl {
  Sink sink;
  int max_threads = 1;

  std::string block;                // input not yet submitted
  std::string dict;                 // the last kDictSize bytes submitted
  int64_t total_in = 0;             // bytes submitted
  uLong crc = crc32(0, Z_NULL, 0);  // of the blocks written so far
  bool started = false;             // header written
  bool closed = false;
  Status error;
  std::vector<std::string> spare;  // block buffers to reuse
  Deflater inline_deflater;

  // The pool. `pending` (caller thread only) holds queued jobs in stream order.
  std::deque<std::shared_ptr<Job>> pending;
  std::mutex mu;
  std::condition_variable work_cv;         // a job was queued, or stopping
  std::condition_variable done_cv;         // a job is done
  std::deque<std::shared_ptr<Job>> queue;  // guarded by mu
  bool stopping = false;                   // guarded by mu
  std::vector<std::thread> workers;

  ~Impl() { StopWorkers(); }

  void StopWorkers() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    work_cv.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  void RunWorker() {
    Deflater deflater;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work_cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      std::shared_ptr<Job> job = queue.front();
      queue.pop_front();
      lock.unlock();
      deflater.Compress(*job);
      lock.lock();
      job->done = true;
      done_cv.notify_all();
    }
  }

  // Starts the workers; fewer (or none) when threads cannot be made.
  void StartWorkers() {
    for (int i = 0; i < max_threads; ++i) {
      try {
        workers.emplace_back([this] { RunWorker(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  Status Emit(Job& job) {
    if (!job.status.ok()) return job.status;
    crc = crc32_combine(crc, job.crc, static_cast<z_off_t>(job.input.size()));
    Status st = sink(job.output);
    spare.push_back(std::move(job.input));
    return st;
  }

  // Emits the oldest queued job once a worker has done it.
  Status EmitOldest() {
    std::shared_ptr<Job> job = pending.front();
    pending.pop_front();
    {
      std::unique_lock<std::mutex> lock(mu);
      done_cv.wait(lock, [&] { return job->done; });
    }
    return Emit(*job);
  }

  Status Submit(bool last) {
    if (!started) {
      started = true;
      VEX_RETURN_IF_ERROR(sink(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof kHeader)));
    }
    auto job = std::make_shared<Job>();
    job->input = std::move(block);
    block = std::string();
    if (!spare.empty()) {
      block = std::move(spare.back());
      spare.pop_back();
      block.clear();
    }
    job->dict = dict;
    job->last = last;
    // The next block's dictionary: the last kDictSize bytes of input so far.
    if (job->input.size() >= kDictSize) {
      dict.assign(job->input, job->input.size() - kDictSize, kDictSize);
    } else {
      dict += job->input;
      if (dict.size() > kDictSize) dict.erase(0, dict.size() - kDictSize);
    }
    total_in += static_cast<int64_t>(job->input.size());

    if (workers.empty() && max_threads > 1 && total_in > kParallelFrom) StartWorkers();
    if (workers.empty()) {
      inline_deflater.Compress(*job);
      return Emit(*job);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(job);
    }
    work_cv.notify_one();
    pending.push_back(std::move(job));
    while (pending.size() >= kJobsPerWorker * workers.size()) VEX_RETURN_IF_ERROR(EmitOldest());
    return Status::OK();
  }

  Status Finish() {
    VEX_RETURN_IF_ERROR(Submit(/*last=*/true));
    while (!pending.empty()) VEX_RETURN_IF_ERROR(EmitOldest());
    StopWorkers();
    unsigned char trailer[8];
    PutLE32(trailer, static_cast<uint32_t>(crc));
    PutLE32(trailer + 4, static_cast<uint32_t>(static_cast<uint64_t>(total_in) & 0xffffffffu));
    return sink(std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
  }
};

GzipWriter::GzipWriter(Sink sink, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  int threads = options.threads > 0 ? options.threads : AvailableCores();
  impl_->max_threads = std::clamp(threads, 1, kMaxThreads);
  impl_->block.reserve(kBlockSize);
}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::Write(std::string_view data) {
  Impl& s = *impl_;
  if (!s.error.ok()) return s.error;
  if (s.closed) return s.error = Status::Internal("failed to compress layer: write after close");
  while (!data.empty()) {
    // A full block goes once more input shows it is not the last.
    if (s.block.size() == kBlockSize) {
      s.error = s.Submit(/*last=*/false);
      if (!s.error.ok()) return s.error;
    }
    size_t take = std::min(kBlockSize - s.block.size(), data.size());
    s.block.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  return Status::OK();
}

Status GzipWriter::Close() {
  Impl& s = *impl_;
  if (!s.error.ok() || s.closed) return s.error;
  s.closed = true;
  s.error = s.Finish();
  return s.error;
}

int GzipWriter::AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

base::Result<std::string> GzipBytes(std::string_view data) {
  std::string out;
  GzipWriter writer(
      [&out](std::string_view bytes) {
        out.append(bytes);
        return Status::OK();
      },
      GzipWriter::Options{.threads = 1});
  VEX_RETURN_IF_ERROR(writer.Write(data));
  VEX_RETURN_IF_ERROR(writer.Close());
  return out;
}

}  // namespace vex::oci
