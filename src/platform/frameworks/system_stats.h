// The system-information reader: memory, logical processors, disks and network interface names,
// read once per collection.
//
// On a Mac these come from sysctl (hw.memsize), the host statistics calls, the mounted file
// systems and getifaddrs. This host's stand-in reads the kernel's own views: physical memory from
// MemTotal of `meminfo` (in place of hw.memsize) and available memory from MemAvailable; each
// processor's brand and MHz from `cpuinfo` (the brand is the simulated Mac's CpuBrand where its
// state gives one: standin_directory.h); the usage of all processors together from the first
// line of `stat` (busy time since boot over all time); the disks from `self/mounts` (block devices
// and the root file system) with statvfs; the interface names from getifaddrs. The proc root is a
// parameter so tests hand in their own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vimo::frameworks {

struct ProcessorStats {
  std::string brand;
  std::uint64_t frequency_mhz = 0;
};

struct DiskStats {
  std::string name;         // the mounted device, as the mount table names it
  std::string file_system;  // the file-system type
  std::string mount_path;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct SystemStatsRoots {
  std::filesystem::path proc = "/proc";
};

// One refreshed sample. Every figure whose source cannot be read is 0 (or an empty list).
struct SystemStats {
  std::uint64_t memory_total_bytes = 0;  // hw.memsize
  std::uint64_t memory_available_bytes = 0;
  std::uint64_t memory_used_bytes = 0;  // total less available, never below 0
  std::vector<ProcessorStats> processors;
  float cpu_usage_pct = 0;  // all processors together, 0 to 100
  std::vector<DiskStats> disks;
  std::vector<std::string> interface_names;  // each name once
};

// Reads every figure once.
SystemStats read_system_stats(const SystemStatsRoots& roots = {});

// The parts on their own, for the collectors that need only some of them.
void read_memory(const SystemStatsRoots& roots, SystemStats& out);
void read_processors(const SystemStatsRoots& roots, SystemStats& out);
void read_disks(const SystemStatsRoots& roots, SystemStats& out);
std::vector<std::string> read_interface_names();

}  // namespace vimo::frameworks
