// The process's allocator settings, made once at start-up before any thread runs.
#pragma once

#include <cstddef>

namespace vimo {

// Blocks from this size up are mapped and unmapped one by one.
inline constexpr std::size_t kMappedBlockBytes = 256 * 1024;
// Arenas the threads share at most.
inline constexpr int kMaxArenas = 4;

// With glibc's defaults, the first large block freed raises the mapping threshold to its size
// and the trim threshold to twice that (up to 32 and 64 MiB), after which every thread's arena
// keeps that much freed memory for good: a long run of file transfers (their buffers made and freed
// on the blocking pool's threads, each thread with an arena of its own) grew the service's
// resident set by tens of MiB while the bytes in use stayed under 10 MiB, and malloc_trim cannot
// return a thread arena's free top. Fixed thresholds keep the defaults' trim of 128 KiB and map large blocks, and
// few arenas bound what the threads keep. Does nothing where the allocator is not glibc's.
void configure_allocator();

}  // namespace vimo
