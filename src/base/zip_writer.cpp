#include "src/base/zip_writer.h"

#include <zip.h>

#include <vector>

namespace vimo {

namespace {

struct PendingEntry {
  std::string name;
  ZipMethod method;
  ZipDosTime time;
  bool large_file;
  std::string data;
};

AgentError error_from_zip(zip_error_t* error) {
  if (error == nullptr) return AgentError::from_source("unknown ZIP archive error");
  return AgentError::from_source(zip_error_strerror(error));
}

AgentError error_of_archive(zip_t* archive) { return error_from_zip(zip_get_error(archive)); }

}  // namespace

struct ZipWriter::State {
  zip_source_t* source = nullptr;  // the archive's bytes in memory; we hold one reference
  zip_t* archive = nullptr;
  std::optional<PendingEntry> entry;
  // Entry data handed to the archive, kept until it is written out.
  std::list<std::string> committed;
  bool closed = false;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (source != nullptr) zip_source_free(source);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create() {
  auto state = std::make_unique<State>();
  zip_error_t error;
  zip_error_init(&error);
  state->source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (state->source == nullptr) {
    auto e = error_from_zip(&error);
    zip_error_fini(&error);
    return e;
  }
  state->archive = zip_open_from_source(state->source, ZIP_TRUNCATE, &error);
  if (state->archive == nullptr) {
    auto e = error_from_zip(&error);
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  // The archive takes over one reference of the source; keep our own to read the result.
  zip_source_keep(state->source);
  return ZipWriter(std::move(state));
}

Status ZipWriter::commit_entry() {
  if (!state_->entry) return {};
  PendingEntry entry = std::move(*state_->entry);
  state_->entry.reset();
  std::string& data = state_->committed.emplace_back(std::move(entry.data));
  zip_source_t* src = zip_source_buffer(state_->archive, data.data(), data.size(), 0);
  if (src == nullptr) return error_of_archive(state_->archive);
  zip_int64_t index = zip_file_add(state_->archive, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    return error_of_archive(state_->archive);
  }
  auto idx = static_cast<zip_uint64_t>(index);
  zip_int32_t method = entry.method == ZipMethod::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(state_->archive, idx, method, 0) != 0 ||
      zip_file_set_dostime(state_->archive, idx, entry.time.time, entry.time.date, 0) != 0) {
    return error_of_archive(state_->archive);
  }
  return {};
}

Status ZipWriter::start_entry(std::string name, ZipMethod method, ZipDosTime time, bool large_file) {
  if (state_->closed) return error_from_message("start_file(): ZipWriter was already closed");
  VIMO_CHECK(commit_entry());
  state_->entry = PendingEntry{std::move(name), method, time, large_file, {}};
  return {};
}

Status ZipWriter::write(std::string_view bytes) {
  if (state_->closed) return error_from_message("write(): ZipWriter was already closed");
  if (!state_->entry) return error_from_message("No file has been started");
  auto& entry = *state_->entry;
  if (!entry.large_file && entry.data.size() + bytes.size() > kZipMaxSmallEntryBytes) {
    return error_from_message("Large file option has not been set");
  }
  entry.data.append(bytes);
  return {};
}

Result<std::string> ZipWriter::finish() {
  if (state_->closed) return error_from_message("finish(): ZipWriter was already closed");
  state_->closed = true;
  VIMO_CHECK(commit_entry());
  if (zip_close(state_->archive) != 0) return error_of_archive(state_->archive);
  state_->archive = nullptr;
  state_->committed.clear();

  zip_source_t* src = state_->source;
  if (zip_source_open(src) != 0) return error_from_zip(zip_source_error(src));
  std::string out;
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    zip_int64_t size = zip_source_tell(src);
    if (size > 0) out.resize(static_cast<size_t>(size));
    zip_source_seek(src, 0, SEEK_SET);
  }
  size_t done = 0;
  while (done < out.size()) {
    zip_int64_t n = zip_source_read(src, out.data() + done, out.size() - done);
    if (n < 0) {
      auto e = error_from_zip(zip_source_error(src));
      zip_source_close(src);
      return e;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  zip_source_close(src);
  return out;
}

Status zip_entry_write(ZipWriter& writer, std::string_view bytes) { return writer.write(bytes); }

}  // namespace vimo
