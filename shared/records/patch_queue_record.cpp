#include "shared/records/patch_queue_record.h"

namespace vimo {

json::JsonResult<Persisted> parse_patch_queue_file(std::string_view text) {
  return json::parse_record_text<Persisted>(text);
}

void serialize_patch_job(std::string& out, std::size_t depth, const Job& job) {
  json::PrettyObject o = json::begin_pretty_object(out, depth);
  json::write_pretty_string_entry(o, "attempt_id", job.attempt_id);
  json::write_pretty_string_entry(o, "patch_id", job.patch_id);
  json::write_pretty_string_list_entry(o, "kb_article_ids", job.kb_article_ids);
  json::write_pretty_string_entry(o, "title", job.title);
  json::write_pretty_bool_entry(o, "awaiting_reboot", job.awaiting_reboot);
  json::write_pretty_bool_entry(o, "reboot_until_done", job.reboot_until_done);
  json::end_pretty_object(o);
}

void write_pretty_jobs_entry(json::PrettyObject& o, std::string_view key, const std::deque<Job>& jobs) {
  json::write_pretty_list_entry(
      o, key, jobs, [](std::string& out, std::size_t depth, const Job& job) { serialize_patch_job(out, depth, job); });
}

std::string patch_queue_file_text(const Persisted& state) {
  std::string out;
  out.reserve(128);
  json::PrettyObject o = json::begin_pretty_object(out, 1);
  write_pretty_jobs_entry(o, "jobs", state.jobs);
  json::write_pretty_count_entry(o, "fruitless_reboots", state.fruitless_reboots);
  json::end_pretty_object(o);
  return out;
}

}  // namespace vimo
