// Reports of file transfers: how an upload ended, and a download as a stream of pieces or as one
// result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/json/describe.h"
#include "shared/json/envelope.h"

namespace vimo::agent {

// How an upload ended. `transfer_id` is that of a chunked upload, absent for a one-message upload;
// it is left out when absent.
struct FileTransferResult {
  std::string device_id;
  std::string session_id;
  std::optional<std::string> transfer_id;
  std::string name;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const FileTransferResult&, const FileTransferResult&) = default;
};

// The start of a download stream; `transfer_id` is a fresh UUID assigned by the agent.
struct FileDownloadStart {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  std::string remote_path;
  std::string name;
  std::uint64_t total_bytes = 0;
  Envelope envelope;
  friend bool operator==(const FileDownloadStart&, const FileDownloadStart&) = default;
};

// The next piece of a download; `seq` counts from 0.
struct FileDownloadChunk {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  std::uint32_t seq = 0;
  std::string data_base64;
  Envelope envelope;
  friend bool operator==(const FileDownloadChunk&, const FileDownloadChunk&) = default;
};

// The end of a download stream.
struct FileDownloadEnd {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const FileDownloadEnd&, const FileDownloadEnd&) = default;
};

// A download in one message (or the close of a stream, with its `transfer_id`). `data_base64` is
// written even when empty.
struct FileDownloadResult {
  std::string device_id;
  std::string session_id;
  std::optional<std::string> transfer_id;
  std::string remote_path;
  std::string name;
  std::string data_base64;
  bool success = false;
  std::string message;
  Envelope envelope;
  friend bool operator==(const FileDownloadResult&, const FileDownloadResult&) = default;
};

constexpr auto json_record(const FileTransferResult*) {
  using namespace json;
  using K = FileTransferResult;
  return kind<K>("file_transfer_result", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 optional_defaulted("transfer_id", &K::transfer_id, WhenNone::leave_out), required("name", &K::name),
                 required("success", &K::success), required("message", &K::message),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const FileDownloadStart*) {
  using namespace json;
  using K = FileDownloadStart;
  return kind<K>("file_download_start", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("transfer_id", &K::transfer_id), required("remote_path", &K::remote_path),
                 required("name", &K::name), required("total_bytes", &K::total_bytes),
                 defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const FileDownloadChunk*) {
  using namespace json;
  using K = FileDownloadChunk;
  return kind<K>("file_download_chunk", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("transfer_id", &K::transfer_id), required("seq", &K::seq),
                 required("data_base64", &K::data_base64), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const FileDownloadEnd*) {
  using namespace json;
  using K = FileDownloadEnd;
  return kind<K>("file_download_end", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 required("transfer_id", &K::transfer_id), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}
constexpr auto json_record(const FileDownloadResult*) {
  using namespace json;
  using K = FileDownloadResult;
  return kind<K>("file_download_result", required("device_id", &K::device_id), required("session_id", &K::session_id),
                 optional_defaulted("transfer_id", &K::transfer_id, WhenNone::leave_out),
                 required("remote_path", &K::remote_path), required("name", &K::name),
                 defaulted("data_base64", &K::data_base64), required("success", &K::success),
                 required("message", &K::message), defaulted("envelope", &K::envelope, &Envelope::now));
}

}  // namespace vimo::agent
