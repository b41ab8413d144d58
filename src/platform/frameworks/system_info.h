// The process table as the system-information reader gives it: every process with its name,
// executable, arguments, CPU use, memory and state.
//
// On a Mac this is libproc (proc_listallpids, proc_pidinfo, proc_pidpath and the KERN_PROCARGS2
// sysctl). This host's stand-in reads /proc/[pid]/{stat,cmdline,exe,statm} and /proc/uptime under
// a root that tests choose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace vimo::frameworks {

// The scheduler's state of a process, by its one-letter code.
enum class ProcessState : std::uint8_t {
  Run,
  Sleep,
  UninterruptibleDiskSleep,
  Stop,
  Tracing,
  Zombie,
  Dead,
  Idle,
  Waking,
  Wakekill,
  Parked,
  LockBlocked,  // waiting to take a kernel lock
  Unknown,
};

struct ProcessStatus {
  ProcessState state = ProcessState::Unknown;
  // The raw code, kept for an unknown state.
  std::uint32_t raw = 0;
};

// The state of a state letter ("R", "S", ...); Unknown with the letter's code otherwise.
ProcessStatus process_status_from_code(char code);
// "Run", "Sleep", ..., or "Unknown(n)" with the raw code.
std::string process_status_name(const ProcessStatus& status);

struct ProcessEntry {
  std::uint32_t pid = 0;
  // The bytes as the system gives them (not checked for UTF-8).
  std::string name;
  std::optional<std::string> exe;
  std::vector<std::string> cmd;
  // The process's CPU use averaged over its lifetime, in percent of one processor.
  float cpu_percent = 0;
  // Resident memory.
  std::uint64_t memory_bytes = 0;
  ProcessStatus status;
};

// Every process that could be read; a process that ends while it is read is left out. Fails only
// when the table itself cannot be listed.
Result<std::vector<ProcessEntry>> read_process_table();
// The same under another root of the process file system (this host's stand-in only).
Result<std::vector<ProcessEntry>> read_process_table(const std::filesystem::path& proc_root);

}  // namespace vimo::frameworks
