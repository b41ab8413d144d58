// A ZIP archive built in memory, one entry after another. Names that are valid UTF-8 are marked
// as UTF-8; other names are stored as their raw bytes.
//
//   VIMO_TRY(auto zip, ZipWriter::create());
//   VIMO_CHECK(zip.start_entry("a.log", ZipMethod::Deflate));
//   VIMO_CHECK(zip_entry_write(zip, bytes));
//   VIMO_TRY(std::string archive, zip.finish());
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace vimo {

enum class ZipMethod { Store, Deflate };

// An entry's modification time in MS-DOS form; the default is 1980-01-01 00:00:00, the
// format's zero date.
struct ZipDosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (0 << 9) | (1 << 5) | 1;
};

inline constexpr std::uint64_t kZipMaxSmallEntryBytes = 4'294'967'295;

// How one entry is stored. `deflate_level` 1 to 9 (0: the library's default); `unix_mode` sets
// the entry's Unix type and permission bits (st_mode form, e.g. S_IFREG | 0644) when given.
struct ZipEntryOptions {
  ZipMethod method = ZipMethod::Deflate;
  ZipDosTime time = {};
  bool large_file = false;
  int deflate_level = 0;
  std::optional<std::uint32_t> unix_mode;
};

class ZipWriter {
 public:
  static Result<ZipWriter> create();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Ends the entry started last (if any) and starts a new one. `large_file` allows an entry of
  // more than 4,294,967,295 bytes.
  Status start_entry(std::string name, ZipMethod method, ZipDosTime time = {}, bool large_file = false);
  Status start_entry(std::string name, const ZipEntryOptions& options);
  // Ends the entry started last (if any) and adds a directory entry: `name` without its trailing
  // "/", which the archive adds. Stored, with the options' time and Unix mode.
  Status add_directory(std::string name, const ZipEntryOptions& options);
  // Appends bytes to the entry started last.
  Status write(std::string_view bytes);
  // Ends the last entry and the archive and returns the archive's bytes. The writer is closed
  // afterwards, also on failure.
  Result<std::string> finish();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  Status commit_entry();
  Status set_entry_attributes(std::uint64_t index, const ZipEntryOptions& options);
  std::unique_ptr<State> state_;
};

// Appends the bytes to the entry started last. Fails with "No file has been started" when no
// entry is open, "write(): ZipWriter was already closed" after `finish`, and "Large file option
// has not been set" when an entry without the large-file option grows past 4,294,967,295 bytes.
Status zip_entry_write(ZipWriter& writer, std::string_view bytes);

}  // namespace vimo
