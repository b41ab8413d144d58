// This host's keychain: generic-password items in a JSON-lines file at the keychain's path (format in
// keychain.h), with test controls to fail chosen calls (keychain_standin.h).
#include "src/platform/frameworks/keychain_standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "src/base/file_write.h"
#include "src/base/unique_fd.h"

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vimo::frameworks {

namespace {

// ---- test controls -------------------------------------------------------------------------

struct PendingFailure {
  keychain_standin::Call call;
  OSStatus status;
  int skip;
};

struct Controls {
  std::mutex mutex;
  std::vector<PendingFailure> failures;
  std::array<std::size_t, 6> counts{};
  bool interaction_allowed = true;
};

Controls& controls() {
  static Controls c;
  return c;
}

// Counts the call and gives the injected status, if one is due.
std::optional<OSStatus> enter(keychain_standin::Call call) {
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  c.counts[static_cast<std::size_t>(call)]++;
  for (auto it = c.failures.begin(); it != c.failures.end(); ++it) {
    if (it->call != call) continue;
    if (it->skip > 0) {
      it->skip--;
      continue;
    }
    OSStatus s = it->status;
    c.failures.erase(it);
    return s;
  }
  return std::nullopt;
}

// ---- the file --------------------------------------------------------------------------------

struct Entry {
  // Set for lines of other kinds, kept as they are.
  std::optional<SecretString> raw;
  std::string service;
  std::string account;
  SecretBytes password;
};

struct Contents {
  std::vector<Entry> entries;
  Entry* find(std::string_view service, std::string_view account) {
    for (auto& e : entries) {
      if (!e.raw && e.service == service && e.account == account) return &e;
    }
    return nullptr;
  }
};

using vimo::UniqueFd;

// A small reader of one JSON line: the top-level string members of an object; values of other
// types are skipped (depth-limited).
class LineReader {
 public:
  explicit LineReader(std::string_view text) : s_(text) {}

  bool read_object(std::map<std::string, std::string>& strings) {
    ws();
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return at_end();
    for (;;) {
      ws();
      std::string key;
      if (!string(key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (peek() == '"') {
        std::string value;
        if (!string(value)) return false;
        strings.insert_or_assign(std::move(key), std::move(value));
      } else if (!skip_value(0)) {
        return false;
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) return at_end();
      return false;
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(std::uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t lo = 0;
            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool skip_value(int depth) {
    if (depth > 64) return false;
    ws();
    char c = peek();
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (eat(close)) return true;
      for (;;) {
        ws();
        if (c == '{') {
          std::string ignored;
          if (!string(ignored)) return false;
          ws();
          if (!eat(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        ws();
        if (eat(',')) continue;
        return eat(close);
      }
    }
    // A number or a literal: its characters up to the next delimiter.
    std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\t' && s_[i_] != '\r') {
      ++i_;
    }
    return i_ > start;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool decode_hex(std::string_view hex, SecretBytes& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// Parses the file text; false when the file is not a valid keychain.
bool parse_contents(std::string_view text, Contents& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    std::map<std::string, std::string> members;
    if (!LineReader(line).read_object(members)) return false;
    auto kind = members.find("kind");
    if (kind == members.end()) return false;
    Entry e;
    if (kind->second != "generic_password") {
      e.raw = SecretString(line);
      out.entries.push_back(std::move(e));
      continue;
    }
    auto service = members.find("service"), account = members.find("account"),
         password = members.find("password_hex");
    if (service == members.end() || account == members.end() || password == members.end()) {
      return false;
    }
    e.service = service->second;
    e.account = account->second;
    bool decoded = decode_hex(password->second, e.password);
    secure_zero(password->second.data(), password->second.size());
    if (!decoded || out.find(e.service, e.account) != nullptr) return false;
    out.entries.push_back(std::move(e));
  }
  return true;
}

SecretBytes render_contents(const Contents& contents) {
  SecretBytes out;
  auto append = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& e : contents.entries) {
    if (e.raw) {
      append(e.raw->view());
      append("\n");
      continue;
    }
    std::string head = "{\"kind\":\"generic_password\",\"service\":";
    write_json_string(head, e.service);
    head += ",\"account\":";
    write_json_string(head, e.account);
    head += ",\"password_hex\":\"";
    append(head);
    for (unsigned char b : e.password) {
      out.push_back(static_cast<unsigned char>(kHex[b >> 4]));
      out.push_back(static_cast<unsigned char>(kHex[b & 15]));
    }
    append("\"}\n");
  }
  return out;
}

// The locked keychain file for one call.
class Session {
 public:
  static OSStatus begin(const std::filesystem::path& path, bool exclusive, Session& out) {
    out.path_ = path;
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    out.dir_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir_.valid()) return errSecNoSuchKeychain;
    int r;
    do {
      r = ::flock(out.dir_.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return errSecIO;
    UniqueFd file(::openat(out.dir_.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
      if (errno == ENOENT) return errSecSuccess;
      return errno == ELOOP ? errSecInvalidKeychain : errSecIO;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errSecIO;
    if (!S_ISREG(st.st_mode)) return errSecInvalidKeychain;
    SecretBytes text;
    unsigned char buf[4096];
    for (;;) {
      ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        secure_zero(buf, sizeof buf);
        return errSecIO;
      }
      if (n == 0) break;
      text.insert(text.end(), buf, buf + n);
    }
    secure_zero(buf, sizeof buf);
    std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    if (!parse_contents(view, out.contents_)) return errSecInvalidKeychain;
    return errSecSuccess;
  }

  Contents& contents() { return contents_; }

  // Replaces the file with the current contents, atomically.
  OSStatus commit() {
    SecretBytes text = render_contents(contents_);
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return errSecIO;
    std::string tmp = fmt::format(".{}.{:016x}.tmp", path_.filename().string(), r);
    UniqueFd fd(::openat(dir_.get(), tmp.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno == EACCES || errno == EPERM || errno == EROFS ? errSecWrPerm : errSecIO;
    auto fail = [&](OSStatus s) {
      fd.reset();
      ::unlinkat(dir_.get(), tmp.c_str(), 0);
      return s;
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(errSecIO);
    if (write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) {
      return fail(errSecIO);
    }
    if (::fsync(fd.get()) != 0) return fail(errSecIO);
    if (::close(fd.release()) != 0) return fail(errSecIO);
    if (::renameat(dir_.get(), tmp.c_str(), dir_.get(), path_.filename().c_str()) != 0) {
      ::unlinkat(dir_.get(), tmp.c_str(), 0);
      return errSecIO;
    }
    ::fsync(dir_.get());
    return errSecSuccess;
  }

 private:
  std::filesystem::path path_;
  UniqueFd dir_;
  Contents contents_;
};

}  // namespace

// ---- status texts ------------------------------------------------------------------------------

std::string keychain_status_message(OSStatus status) {
  const char* text = nullptr;
  switch (status) {
    case errSecSuccess: text = "no error"; break;
    case errSecIO: text = "an input/output error occurred"; break;
    case errSecParam: text = "a parameter passed to the keychain was not valid"; break;
    case errSecWrPerm: text = "the keychain could not be written (permission denied)"; break;
    case errSecAllocate: text = "the keychain could not allocate memory"; break;
    case errSecNotAvailable: text = "no keychain is available"; break;
    case errSecReadOnly: text = "the keychain is read-only"; break;
    case errSecAuthFailed: text = "authorization to the keychain failed"; break;
    case errSecNoSuchKeychain: text = "the keychain does not exist"; break;
    case errSecInvalidKeychain: text = "the keychain file is not valid"; break;
    case errSecDuplicateItem: text = "the item already exists in the keychain"; break;
    case errSecItemNotFound: text = "the item could not be found in the keychain"; break;
    case errSecInvalidItemRef: text = "the item reference is no longer valid"; break;
    case errSecInteractionNotAllowed: text = "user interaction is not allowed"; break;
    case errSecDecode: text = "the data could not be decoded"; break;
    default: break;
  }
  if (text == nullptr) return fmt::format("OSStatus {}", status);
  return fmt::format("{} (OSStatus {})", text, status);
}

namespace {
class StatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "OSStatus"; }
  std::string message(int value) const override { return keychain_status_message(value); }
};
}  // namespace

const std::error_category& keychain_status_category() noexcept {
  static const StatusCategory category;
  return category;
}

OSStatus keychain_set_user_interaction_allowed(bool allowed) {
  if (auto injected = enter(keychain_standin::Call::SetUserInteractionAllowed)) return *injected;
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  c.interaction_allowed = allowed;
  return errSecSuccess;
}

bool keychain_user_interaction_allowed() {
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  return c.interaction_allowed;
}

// ---- handles -----------------------------------------------------------------------------------

struct KeychainItemRef::Impl {
  std::filesystem::path keychain;
  std::string service;
  std::string account;
};

KeychainItemRef::KeychainItemRef() = default;
KeychainItemRef::KeychainItemRef(KeychainItemRef&&) noexcept = default;
KeychainItemRef& KeychainItemRef::operator=(KeychainItemRef&&) noexcept = default;
KeychainItemRef::~KeychainItemRef() = default;

struct KeychainStore::Impl {
  std::filesystem::path path;
};

KeychainStore::KeychainStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeychainStore::~KeychainStore() = default;

const std::filesystem::path& KeychainStore::path() const noexcept { return impl_->path; }

OSStatus KeychainStore::open(const std::filesystem::path& path, std::unique_ptr<KeychainStore>& out) {
  if (auto injected = enter(keychain_standin::Call::Open)) return *injected;
  if (path.empty() || path.filename().empty()) return errSecParam;
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errSecNoSuchKeychain;
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  out.reset(new KeychainStore(std::move(impl)));
  return errSecSuccess;
}

OSStatus KeychainStore::find_generic_password(std::string_view service, std::string_view account,
                                              KeychainPasswordData* data, KeychainItemRef* item) {
  if (auto injected = enter(keychain_standin::Call::Find)) return *injected;
  Session session;
  if (OSStatus s = Session::begin(impl_->path, false, session); s != errSecSuccess) return s;
  Entry* e = session.contents().find(service, account);
  if (e == nullptr) return errSecItemNotFound;
  if (data != nullptr) *data = KeychainPasswordData(e->password);
  if (item != nullptr) {
    item->impl_ = std::make_unique<KeychainItemRef::Impl>(
        KeychainItemRef::Impl{impl_->path, std::string(service), std::string(account)});
  }
  return errSecSuccess;
}

OSStatus KeychainStore::add_generic_password(std::string_view service, std::string_view account,
                                             std::span<const unsigned char> password) {
  if (auto injected = enter(keychain_standin::Call::Add)) return *injected;
  Session session;
  if (OSStatus s = Session::begin(impl_->path, true, session); s != errSecSuccess) return s;
  if (session.contents().find(service, account) != nullptr) return errSecDuplicateItem;
  Entry e;
  e.service = std::string(service);
  e.account = std::string(account);
  e.password.assign(password.begin(), password.end());
  session.contents().entries.push_back(std::move(e));
  return session.commit();
}

OSStatus KeychainStore::modify_item_data(const KeychainItemRef& item,
                                         std::span<const unsigned char> data) {
  if (auto injected = enter(keychain_standin::Call::Modify)) return *injected;
  if (!item.impl_ || item.impl_->keychain != impl_->path) return errSecInvalidItemRef;
  Session session;
  if (OSStatus s = Session::begin(impl_->path, true, session); s != errSecSuccess) return s;
  Entry* e = session.contents().find(item.impl_->service, item.impl_->account);
  if (e == nullptr) return errSecInvalidItemRef;
  e->password.assign(data.begin(), data.end());
  return session.commit();
}

OSStatus KeychainStore::delete_item(const KeychainItemRef& item) {
  if (auto injected = enter(keychain_standin::Call::Delete)) return *injected;
  if (!item.impl_ || item.impl_->keychain != impl_->path) return errSecInvalidItemRef;
  Session session;
  if (OSStatus s = Session::begin(impl_->path, true, session); s != errSecSuccess) return s;
  auto& entries = session.contents().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->raw && it->service == item.impl_->service && it->account == item.impl_->account) {
      entries.erase(it);
      return session.commit();
    }
  }
  return errSecInvalidItemRef;
}

// ---- test controls -----------------------------------------------------------------------------

namespace keychain_standin {

void fail_call(Call call, OSStatus status, int skip) {
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  c.failures.push_back(PendingFailure{call, status, skip});
}

void reset() {
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  c.failures.clear();
  c.counts = {};
  c.interaction_allowed = true;
}

std::size_t call_count(Call call) {
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  return c.counts[static_cast<std::size_t>(call)];
}

}  // namespace keychain_standin

}  // namespace vimo::frameworks
