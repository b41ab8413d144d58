// File transfer commands of the server: the chunked upload (start, chunks, end), the whole upload
// in one message, and the download request. `data_base64` members hold Base64 text that the
// receiver decodes; the readers take any string there. A chunk's text is the slice of the frame it
// came in, when read from a shared frame (`json::SharedText`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/describe.h"
#include "shared/json/shared_text.h"

namespace vimo::server {

// Announces a chunked upload of `total_bytes` bytes.
struct FileTransferStart {
  std::string session_id;
  std::string transfer_id;
  std::string name;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> remote_dest_dir;
  friend bool operator==(const FileTransferStart&, const FileTransferStart&) = default;
};

// The next chunk of a chunked upload; `seq` counts from 0.
struct FileTransferChunk {
  std::string session_id;
  std::string transfer_id;
  std::uint32_t seq = 0;
  json::SharedText data_base64;
  friend bool operator==(const FileTransferChunk&, const FileTransferChunk&) = default;
};

// Closes a chunked upload: `success` true completes it, false abandons it.
struct FileTransferEnd {
  std::string session_id;
  std::string transfer_id;
  bool success = false;
  std::string message;
  friend bool operator==(const FileTransferEnd&, const FileTransferEnd&) = default;
};

// A whole upload in one message.
struct FileTransferRequest {
  std::string session_id;
  std::string name;
  std::string data_base64;
  std::optional<std::string> remote_dest_dir;
  friend bool operator==(const FileTransferRequest&, const FileTransferRequest&) = default;
};

// Asks for a file, or (`as_archive`) a file or directory packed as a ZIP archive.
struct FileDownloadRequest {
  std::string session_id;
  std::string remote_path;
  bool as_archive = false;
  friend bool operator==(const FileDownloadRequest&, const FileDownloadRequest&) = default;
};

constexpr auto json_record(const FileTransferStart*) {
  using namespace json;
  using K = FileTransferStart;
  return kind<K>("file_transfer_start", required("session_id", &K::session_id),
                 required("transfer_id", &K::transfer_id), required("name", &K::name),
                 required("total_bytes", &K::total_bytes),
                 optional_defaulted("remote_dest_dir", &K::remote_dest_dir, WhenNone::leave_out));
}
constexpr auto json_record(const FileTransferChunk*) {
  using namespace json;
  using K = FileTransferChunk;
  return kind<K>("file_transfer_chunk", required("session_id", &K::session_id),
                 required("transfer_id", &K::transfer_id), required("seq", &K::seq),
                 required("data_base64", &K::data_base64));
}
constexpr auto json_record(const FileTransferEnd*) {
  using namespace json;
  using K = FileTransferEnd;
  return kind<K>("file_transfer_end", required("session_id", &K::session_id), required("transfer_id", &K::transfer_id),
                 required("success", &K::success), required("message", &K::message));
}
constexpr auto json_record(const FileTransferRequest*) {
  using namespace json;
  using K = FileTransferRequest;
  return kind<K>("file_transfer_request", required("session_id", &K::session_id), required("name", &K::name),
                 required("data_base64", &K::data_base64),
                 optional_defaulted("remote_dest_dir", &K::remote_dest_dir, WhenNone::leave_out));
}
constexpr auto json_record(const FileDownloadRequest*) {
  using namespace json;
  using K = FileDownloadRequest;
  return kind<K>("file_download_request", required("session_id", &K::session_id),
                 required("remote_path", &K::remote_path), defaulted("as_archive", &K::as_archive));
}

}  // namespace vimo::server
