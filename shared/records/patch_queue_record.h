// The records of the persisted patch queue file and its text forms.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json/describe.h"
#include "shared/json/pretty.h"

namespace vimo {

// One queued patch installation.
struct Job {
  std::string attempt_id;  // the id of the command that asked for it
  std::string patch_id;
  std::vector<std::string> kb_article_ids;
  std::string title;
  bool awaiting_reboot = false;
  bool reboot_until_done = false;
  friend bool operator==(const Job&, const Job&) = default;
};

constexpr auto json_record(const Job*) {
  using namespace json;
  return record<Job>("Job", required("attempt_id", &Job::attempt_id), required("patch_id", &Job::patch_id),
                     defaulted("kb_article_ids", &Job::kb_article_ids), defaulted("title", &Job::title),
                     defaulted("awaiting_reboot", &Job::awaiting_reboot),
                     defaulted("reboot_until_done", &Job::reboot_until_done));
}

// The whole stored state: the queue, oldest first, and the restarts that completed nothing.
struct Persisted {
  std::deque<Job> jobs;
  std::uint32_t fruitless_reboots = 0;
  friend bool operator==(const Persisted&, const Persisted&) = default;
};

constexpr auto json_record(const Persisted*) {
  using namespace json;
  return record<Persisted>("Persisted", required("jobs", &Persisted::jobs),
                           defaulted("fruitless_reboots", &Persisted::fruitless_reboots));
}

// Reads the file's text strictly: errors carry line and column; unknown members are skipped.
json::JsonResult<Persisted> parse_patch_queue_file(std::string_view text);

// Writes one job object whose entries stand at `depth` (its braces one level less).
void serialize_patch_job(std::string& out, std::size_t depth, const Job& job);
// The `jobs` entry: one job object per element, [] for none.
void write_pretty_jobs_entry(json::PrettyObject& o, std::string_view key, const std::deque<Job>& jobs);
// The whole file text in the pretty layout, without a final line break.
std::string patch_queue_file_text(const Persisted& state);

}  // namespace vimo
