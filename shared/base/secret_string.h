// Secret texts and bytes (tokens, passwords, community strings) whose memory is overwritten with
// zeros over its whole allocated capacity before it is released: on destruction, on assignment, and
// whenever the buffer grows. The bytes never sit in a small-string buffer inside the object, so every
// copy lives in memory this allocator hands out and wipes.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vimo {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
inline void secure_zero(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // Keeps the stores above: the compiler must assume the memory is read here.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// An allocator that wipes every block it gives back. `Base` is the allocator it draws from
// (replaceable so tests can watch what is released).
template <typename T, typename Base = std::allocator<T>>
struct ZeroingAllocator : Base {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = ZeroingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  ZeroingAllocator() noexcept = default;
  template <typename U, typename B>
  ZeroingAllocator(const ZeroingAllocator<U, B>& other) noexcept  // NOLINT
      : Base(static_cast<const B&>(other)) {}

  T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(*this, n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator_traits<Base>::deallocate(*this, p, n);
  }
  template <typename U, typename B>
  bool operator==(const ZeroingAllocator<U, B>&) const noexcept {
    return true;
  }
};

// Secret bytes, such as a keychain item's earlier password data.
using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

inline SecretBytes secret_bytes(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

// A secret text. Copies are independent and each is wiped on release. Compared in constant time.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : bytes_(text.begin(), text.end()) {}
  explicit SecretString(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretString(const SecretString& other) : bytes_(other.bytes_) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString(SecretString&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);
      other.clear();
    }
    return *this;
  }
  ~SecretString() = default;  // the allocator wipes the buffer

  // Replaces the text; the old buffer is wiped when it is released.
  void assign(std::string_view text) {
    SecretBytes fresh(text.begin(), text.end());
    bytes_.swap(fresh);
  }
  void clear() noexcept {
    SecretBytes empty;
    bytes_.swap(empty);
  }

  std::string_view view() const noexcept {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  const unsigned char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  const SecretBytes& bytes() const noexcept { return bytes_; }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a.bytes_[i] ^ b.bytes_[i];
    return diff == 0;
  }

 private:
  SecretBytes bytes_;
};

}  // namespace vimo
