#include "src/base/zip_writer.h"

#include <zip.h>

#include <vector>

#include "src/base/unicode_space.h"

namespace vimo {

namespace {

struct PendingEntry {
  std::string name;
  ZipEntryOptions options;
  std::string data;
};

// Valid UTF-8 names carry the UTF-8 flag; any other name is kept as the raw bytes it is.
zip_flags_t name_encoding(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const CodePoint cp = code_point_at(name, i);
    if (!cp.valid) return ZIP_FL_ENC_GUESS;
    i += cp.length;
  }
  return ZIP_FL_ENC_UTF_8;
}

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

Status ZipWriter::set_entry_attributes(std::uint64_t index, const ZipEntryOptions& options) {
  const zip_int32_t method = options.method == ZipMethod::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  const zip_uint32_t level = options.method == ZipMethod::Store ? 0 : static_cast<zip_uint32_t>(options.deflate_level);
  if (zip_set_file_compression(state_->archive, index, method, level) != 0 ||
      zip_file_set_dostime(state_->archive, index, options.time.time, options.time.date, 0) != 0) {
    return error_of_archive(state_->archive);
  }
  if (options.unix_mode &&
      zip_file_set_external_attributes(state_->archive, index, 0, ZIP_OPSYS_UNIX, *options.unix_mode << 16) != 0) {
    return error_of_archive(state_->archive);
  }
  return {};
}

Status ZipWriter::commit_entry() {
  if (!state_->entry) return {};
  PendingEntry entry = std::move(*state_->entry);
  state_->entry.reset();
  std::string& data = state_->committed.emplace_back(std::move(entry.data));
  zip_source_t* src = zip_source_buffer(state_->archive, data.data(), data.size(), 0);
  if (src == nullptr) return error_of_archive(state_->archive);
  zip_int64_t index =
      zip_file_add(state_->archive, entry.name.c_str(), src, name_encoding(entry.name) | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    return error_of_archive(state_->archive);
  }
  return set_entry_attributes(static_cast<zip_uint64_t>(index), entry.options);
}

Status ZipWriter::start_entry(std::string name, ZipMethod method, ZipDosTime time, bool large_file) {
  ZipEntryOptions options{
      .method = method, .time = time, .large_file = large_file, .deflate_level = 0, .unix_mode = {}};
  return start_entry(std::move(name), options);
}

Status ZipWriter::start_entry(std::string name, const ZipEntryOptions& options) {
  if (state_->closed) return error_from_message("start_file(): ZipWriter was already closed");
  VIMO_CHECK(commit_entry());
  state_->entry = PendingEntry{std::move(name), options, {}};
  return {};
}

Status ZipWriter::add_directory(std::string name, const ZipEntryOptions& options) {
  if (state_->closed) return error_from_message("add_directory(): ZipWriter was already closed");
  VIMO_CHECK(commit_entry());
  zip_int64_t index = zip_dir_add(state_->archive, name.c_str(), name_encoding(name));
  if (index < 0) return error_of_archive(state_->archive);
  ZipEntryOptions stored = options;
  stored.method = ZipMethod::Store;
  return set_entry_attributes(static_cast<zip_uint64_t>(index), stored);
}

Status ZipWriter::write(std::string_view bytes) {
  if (state_->closed) return error_from_message("write(): ZipWriter was already closed");
  if (!state_->entry) return error_from_message("No file has been started");
  auto& entry = *state_->entry;
  if (!entry.options.large_file && entry.data.size() + bytes.size() > kZipMaxSmallEntryBytes) {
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
