// The writer of one chunked upload: batches of decoded bytes reach it through a bounded queue and
// are written to the part file in order, one at a time on the blocking pool, while the session goes
// on decoding the next chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "src/base/async_queue.h"
#include "src/base/async_sync.h"
#include "src/base/error.h"
#include "src/base/io_buffer.h"
#include "src/base/runtime.h"
#include "src/base/unique_fd.h"

namespace vimo::files {

// A batch of decoded bytes: the first `size` bytes of page-aligned room, which the kernel copies
// into the file's pages at full speed (see io_buffer.h).
struct UploadBatch {
  IoBuffer room;
  std::size_t size = 0;
  std::string_view bytes() const { return room.view(size); }
};

struct UploadWriterLimits {
  std::size_t queued_batches = 2;  // waiting behind the one being written
  // How long a batch waits for room in the queue, and the finish for the queue to empty; past it
  // the file counts as stuck.
  std::chrono::steady_clock::duration wait = std::chrono::seconds(60);
};

class UploadWriter {
 public:
  UploadWriter() = default;
  // Starts the writer's task on `ex`. `temp_path` names the file in errors.
  static UploadWriter start(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool, UniqueFd file,
                            std::filesystem::path temp_path, UploadWriterLimits limits);

  bool valid() const { return shared_ != nullptr; }
  // Whether a write has failed (its error is then what `check`, `write` and `finish` give).
  bool failed() const;
  // The failure of an earlier write ("writing chunk to {}"), if any.
  Status check() const;

  // An emptied batch whose bytes have been written, with its room, or one without room: the
  // batches keep reusing the same few buffers rather than each faulting in fresh memory.
  UploadBatch spare_buffer();
  // Queues a batch, waiting for room at most the limit ("writing chunk to {}: timed out" past it).
  // An earlier failure is given instead, and nothing is queued.
  Task<Status> write(UploadBatch batch);
  // No more batches: waits at most the limit for the queued ones to be written and gives the first
  // failure. The file stays open until `close_file`.
  Task<Status> finish();
  // Closes the file once the writer has ended (blocking: for the pool).
  void close_file();
  // Drops what is queued; a batch being written ends on the pool, then the file closes. At once.
  void abandon();

 private:
  struct Shared;
  static Task<void> run(std::shared_ptr<Shared> shared, QueueReceiver<UploadBatch> rx, boost::asio::thread_pool& pool);
  std::shared_ptr<Shared> shared_;
  QueueSender<UploadBatch> tx_;
  TaskHandle task_;
  UploadWriterLimits limits_;
};

}  // namespace vimo::files
