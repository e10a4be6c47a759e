// GzipWriter: compresses a byte stream into one gzip member (RFC 1952) whose
// header carries no file name and no time, at deflate level 6.
//
// The input is cut into fixed blocks of 128 KiB. Each block is deflated on
// its own, with the 32 KiB of input before it as its dictionary, and ends on
// a byte boundary (a sync flush; the last block finishes the stream), so
// blocks can be compressed on several threads and joined in order into one
// ordinary deflate stream, with the CRC-32 combined from the blocks'. The
// bytes depend only on the input: one thread or many, any machine, the same
// stream. An input of at most one block gives exactly what a single deflate
// call gives.
//
// Streams of more than kParallelFrom bytes are compressed on a small pool of
// worker threads (at most the cores this process may run on); memory stays
// at a few blocks per worker. Smaller ones are compressed on the caller's
// thread.
//
// One caller thread: Write and Close are not thread-safe. The sink is only
// ever called on that thread, with the stream in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/status.h"

namespace vex::oci {

class GzipWriter {
 public:
  using Sink = std::function<base::Status(std::string_view)>;

  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr size_t kDictSize = 32 * 1024;
  static constexpr int64_t kParallelFrom = 1024 * 1024;

  struct Options {
    // Worker threads; 0: as many as the cores this process may run on.
    int threads = 0;
  };

  explicit GzipWriter(Sink sink) : GzipWriter(std::move(sink), Options{}) {}
  GzipWriter(Sink sink, Options options);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Takes more input. After an error the writer is done; later calls
  // return the same error.
  base::Status Write(std::string_view data);
  // Compresses what is left and writes the gzip trailer (CRC-32, length).
  base::Status Close();

  // The cores this process may run on (its CPU affinity), at least 1.
  static int AvailableCores();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole of `data` as one gzip member, compressed on the calling thread.
base::Result<std::string> GzipBytes(std::string_view data);

}  // namespace vex::oci
