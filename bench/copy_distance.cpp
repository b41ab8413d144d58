// How fast the C library and the kernel copy 64 KiB and 48 KiB blocks on this machine, by the
// distance between source and destination past a multiple of 4 KiB: the measurement behind the
// connection's pieced copies and the page-aligned file buffers (README.md, "File transfers", run
// 16). Prints microseconds per memcpy of 64 KiB, the same copy made in pieces (1, 2 and 3 KiB), and
// milliseconds to read and to write 256 MiB of a file in /dev/shm with the buffer at each offset
// past a page boundary.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

int main() {
  constexpr std::size_t kRoom = 8 << 20;
  std::unique_ptr<char, FreeAligned> room(static_cast<char*>(std::aligned_alloc(4096, kRoom)));
  char* base = room.get();
  std::memset(base, 1, kRoom);
  constexpr int kCopies = 5000;
  constexpr std::size_t kBlock = 64 * 1024;
  std::printf("memcpy of 64 KiB, source 110 bytes past a page, destination 64 KiB + d further on\n");
  for (const long d : {0L, 16L, 32L, 48L, 64L, 128L, 1000L, 2048L, 4000L}) {
    char* src = base + 110;
    char* dst = src + kBlock + d;
    auto t0 = Clock::now();
    for (int i = 0; i < kCopies; ++i) {
      std::memcpy(dst, src, kBlock);
      asm volatile("" ::: "memory");
    }
    const double whole = since(t0) / kCopies;
    std::printf("  d = %4ld: %6.2f us whole", d, whole);
    for (const std::size_t piece : {std::size_t{1024}, std::size_t{2048}, std::size_t{3072}}) {
      t0 = Clock::now();
      for (int i = 0; i < kCopies; ++i) {
        for (std::size_t at = 0; at < kBlock; at += piece)
          std::memcpy(dst + at, src + at, std::min(piece, kBlock - at));
        asm volatile("" ::: "memory");
      }
      std::printf(", %6.2f us in %zu KiB pieces", since(t0) / kCopies, piece / 1024);
    }
    std::printf("\n");
  }

  const char* path = "/dev/shm/vimo-copy-distance";
  std::printf("256 MiB through a file in /dev/shm, the buffer at an offset past a page boundary\n");
  for (const std::size_t offset : {std::size_t{0}, std::size_t{16}, std::size_t{32}, std::size_t{48}, std::size_t{64},
                                   std::size_t{2048}, std::size_t{4080}}) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      std::perror(path);
      return 1;
    }
    auto t0 = Clock::now();
    for (int i = 0; i < 256; ++i) {
      if (::write(fd, base + offset, 1 << 20) != (1 << 20)) std::perror("write");
    }
    const double wrote = since(t0) / 1000;
    ::lseek(fd, 0, SEEK_SET);
    t0 = Clock::now();
    while (::read(fd, base + offset, 49152) > 0) {
    }
    const double read = since(t0) / 1000;
    ::close(fd);
    ::unlink(path);
    std::printf("  offset %4zu: write in 1 MiB steps %6.1f ms, read in 48 KiB steps %6.1f ms\n", offset, wrote, read);
  }
  return 0;
}
