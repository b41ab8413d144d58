#include "src/admin/file_transfer_writer.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/admin/file_transfer_paths.h"
#include "src/base/error_context.h"
#include "src/base/file_write.h"

namespace vimo::files {

struct UploadWriter::Shared {
  UniqueFd file;  // written by the writer's pool steps only, closed after its end
  std::filesystem::path temp_path;
  std::atomic<bool> abandoned{false};
  std::atomic<bool> failed{false};
  mutable std::mutex mu;
  std::error_code failure;          // the first, under `mu`
  std::vector<UploadBatch> spares;  // written batches' buffers, under `mu`
  std::size_t kept_spares = 0;

  void record(std::error_code ec) {
    std::lock_guard lock(mu);
    if (failed.load()) return;
    failure = ec;
    failed.store(true);
  }
  void keep_spare(UploadBatch buffer) {
    std::lock_guard lock(mu);
    if (spares.size() < kept_spares) spares.push_back(std::move(buffer));
  }
  Status status() const {
    if (!failed.load()) return {};
    std::lock_guard lock(mu);
    return io_error_with_context(failure, fmt::format("writing chunk to {}", temp_path.string()));
  }
};

UploadWriter UploadWriter::start(const boost::asio::any_io_executor& ex, boost::asio::thread_pool& pool, UniqueFd file,
                                 std::filesystem::path temp_path, UploadWriterLimits limits) {
  UploadWriter writer;
  writer.shared_ = std::make_shared<Shared>();
  writer.shared_->file = std::move(file);
  writer.shared_->temp_path = std::move(temp_path);
  writer.shared_->kept_spares = limits.queued_batches + 1;
  writer.limits_ = limits;
  auto [tx, rx] = make_queue<UploadBatch>(limits.queued_batches);
  writer.tx_ = std::move(tx);
  Task<void> body = run(writer.shared_, std::move(rx), pool);
  writer.task_ = TaskHandle::spawn(ex, std::move(body));
  return writer;
}

bool UploadWriter::failed() const { return shared_ && shared_->failed.load(); }

Status UploadWriter::check() const { return shared_ ? shared_->status() : Status(); }

Task<Status> UploadWriter::write(UploadBatch batch) {
  VIMO_CO_CHECK(check());
  SendResult<UploadBatch> queued = tx_.try_send(std::move(batch));
  if (queued.ok()) co_return Status();
  Task<SendOrTimeout<UploadBatch>> send =
      send_until(tx_, std::move(*queued.refused), std::chrono::steady_clock::now() + limits_.wait);
  const SendOrTimeout<UploadBatch> sent = co_await std::move(send);
  if (!sent.ended) {
    shared_->record(std::make_error_code(std::errc::timed_out));
  } else if (sent.refused) {
    shared_->record(std::make_error_code(std::errc::io_error));  // the writer has gone
  }
  co_return check();
}

Task<Status> UploadWriter::finish() {
  tx_.reset();
  const bool ended = co_await task_.wait_for(limits_.wait);
  if (!ended) shared_->record(std::make_error_code(std::errc::timed_out));
  co_return check();
}

UploadBatch UploadWriter::spare_buffer() {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mu);
  if (shared_->spares.empty()) return {};
  UploadBatch spare = std::move(shared_->spares.back());
  shared_->spares.pop_back();
  return spare;
}

void UploadWriter::close_file() {
  if (shared_ && task_.finished()) shared_->file.reset();
}

void UploadWriter::abandon() {
  if (!shared_) return;
  shared_->abandoned.store(true);
  tx_.reset();
}

Task<void> UploadWriter::run(std::shared_ptr<Shared> shared, QueueReceiver<UploadBatch> rx,
                             boost::asio::thread_pool& pool) {
  for (;;) {
    std::optional<UploadBatch> batch = co_await rx.receive();
    if (!batch) break;
    if (shared->abandoned.load() || shared->failed.load()) continue;
    auto step = [&]() -> Status {
      if (auto ec = write_all(shared->file.get(), batch->bytes())) shared->record(ec);
      return {};
    };
    Task<Result<void>> written = on_pool<void>(pool, step);
    Status done = co_await std::move(written);
    if (!done.ok()) shared->record(std::make_error_code(std::errc::io_error));
    batch->size = 0;
    shared->keep_spare(std::move(*batch));
  }
}

}  // namespace vimo::files
