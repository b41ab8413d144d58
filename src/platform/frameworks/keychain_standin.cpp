// This host's keychain: generic-password items in a JSON-lines file at the keychain's path, with test
// controls to fail chosen calls (keychain_standin.h).
//
// Keychain file format (stand-in)
//   UTF-8 text, one JSON object per line, each ended by a line feed; the file has mode 0600. Every
//   object has a string member "kind". The stand-in reads and writes lines of the kind
//   "generic_password":
//     {"kind":"generic_password","service":"<text>","account":"<text>","password_hex":"<hex>"}
//   where "password_hex" holds the password data as lowercase hexadecimal digits (two per byte,
//   empty for zero-length data). Strings use JSON escapes (\" \\, \b \f \n \r \t, and \u00XX for
//   the other characters below U+0020). Members it does not know are dropped when it rewrites its
//   own line; (service, account) is unique among generic_password lines.
//   Lines of any other kind (for example a code-signing identity added by `security import`) are
//   kept byte for byte and in their order whenever the stand-in rewrites the file; new items are
//   appended at the end. Blank lines are dropped. A line that is not a JSON object with a string
//   "kind", or a generic_password line without its three string members, makes the file invalid:
//   every item call then returns errSecInvalidKeychain and the file is left alone.
//   Writers hold an exclusive flock(2) on the keychain's directory (opened read-only) while they
//   read, change and replace the file, and replace it atomically: a temporary file beside it
//   (mode 0600, exclusive creation), written and flushed, renamed over the keychain, then the
//   directory flushed. A missing file is an empty keychain; the first write creates it.

#include "src/platform/frameworks/keychain_standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shared/base/hex.h"
#include "shared/json/describe.h"
#include "shared/records/secret_json.h"
#include "src/base/file_write.h"
#include "src/base/unique_fd.h"
#include "src/platform/file_replace.h"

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

// What every line must be: an object with a string "kind".
struct KeychainLine {
  std::string kind;
};
constexpr auto json_record(const KeychainLine*) {
  return json::record<KeychainLine>("KeychainLine", json::required("kind", &KeychainLine::kind));
}

// A line of the kind "generic_password"; members it does not name are skipped.
struct GenericPasswordLine {
  std::string kind;
  std::string service;
  std::string account;
  SecretString password_hex;
};
constexpr auto json_record(const GenericPasswordLine*) {
  using namespace json;
  return record<GenericPasswordLine>("GenericPasswordLine", required("kind", &GenericPasswordLine::kind),
                                     required("service", &GenericPasswordLine::service),
                                     required("account", &GenericPasswordLine::account),
                                     required("password_hex", &GenericPasswordLine::password_hex));
}

constexpr std::string_view kGenericPassword = "generic_password";

// Parses the file text; false when the file is not a valid keychain.
bool parse_contents(std::string_view text, Contents& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) continue;
    // The record reader also takes the array form of a record; a line must be an object.
    if (line[start] != '{') return false;
    auto kind = json::parse_record_text<KeychainLine>(line);
    if (!kind.ok()) return false;
    Entry e;
    if (kind->kind != kGenericPassword) {
      e.raw = SecretString(line);
      out.entries.push_back(std::move(e));
      continue;
    }
    auto item = json::parse_record_text<GenericPasswordLine>(line);
    if (!item.ok()) return false;
    e.service = std::move(item->service);
    e.account = std::move(item->account);
    if (!decode_hex(item->password_hex.view(), e.password)) return false;
    if (out.find(e.service, e.account) != nullptr) return false;
    out.entries.push_back(std::move(e));
  }
  return true;
}

SecretBytes render_contents(const Contents& contents) {
  SecretBytes out;
  auto append = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  json::JsonWriter head;
  for (const auto& e : contents.entries) {
    if (e.raw) {
      append(e.raw->view());
      append("\n");
      continue;
    }
    head.raw("{\"kind\":");
    head.string(kGenericPassword);
    head.raw(",\"service\":");
    head.string(e.service);
    head.raw(",\"account\":");
    head.string(e.account);
    head.raw(",\"password_hex\":\"");
    append(head.view());
    head.clear();
    // The password's digits go straight into wiped memory, never through the writer's buffer.
    for (unsigned char b : e.password) append_hex(out, b);
    append("\"}\n");
  }
  return out;
}

// The keychain file of one call, read under the directory's lock, which it holds until it goes.
class LockedKeychainFile {
 public:
  static OSStatus open(const std::filesystem::path& path, bool exclusive, LockedKeychainFile& out) {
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
    // Without O_NONBLOCK a FIFO here would hang the open until some writer came.
    UniqueFd file(::openat(out.dir_.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
      if (errno == ENOENT) return errSecSuccess;
      return errno == ELOOP ? errSecInvalidKeychain : errSecIO;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errSecIO;
    if (!S_ISREG(st.st_mode)) return errSecInvalidKeychain;
    auto text = read_whole_file(file.get());
    if (!text.ok()) return errSecIO;
    if (!parse_contents(as_text(*text), out.contents_)) return errSecInvalidKeychain;
    return errSecSuccess;
  }

  Contents& contents() { return contents_; }

  // Replaces the file with the current contents, atomically.
  OSStatus commit() {
    SecretBytes text = render_contents(contents_);
    auto replaced = platform::replace_file_atomically(dir_.get(), path_.filename().string(), as_text(text));
    if (replaced.ok()) return errSecSuccess;
    const int err = replaced.error().error.code().value();
    if (replaced.error().step == platform::ReplaceStep::CreateTemp && (err == EACCES || err == EPERM || err == EROFS)) {
      return errSecWrPerm;
    }
    return errSecIO;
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
    case errSecSuccess:
      text = "no error";
      break;
    case errSecIO:
      text = "an input/output error occurred";
      break;
    case errSecParam:
      text = "a parameter passed to the keychain was not valid";
      break;
    case errSecWrPerm:
      text = "the keychain could not be written (permission denied)";
      break;
    case errSecAllocate:
      text = "the keychain could not allocate memory";
      break;
    case errSecNotAvailable:
      text = "no keychain is available";
      break;
    case errSecReadOnly:
      text = "the keychain is read-only";
      break;
    case errSecAuthFailed:
      text = "authorization to the keychain failed";
      break;
    case errSecNoSuchKeychain:
      text = "the keychain does not exist";
      break;
    case errSecInvalidKeychain:
      text = "the keychain file is not valid";
      break;
    case errSecDuplicateItem:
      text = "the item already exists in the keychain";
      break;
    case errSecItemNotFound:
      text = "the item could not be found in the keychain";
      break;
    case errSecInvalidItemRef:
      text = "the item reference is no longer valid";
      break;
    case errSecInteractionNotAllowed:
      text = "user interaction is not allowed";
      break;
    case errSecDecode:
      text = "the data could not be decoded";
      break;
    default:
      break;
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
  LockedKeychainFile file;
  if (OSStatus s = LockedKeychainFile::open(impl_->path, false, file); s != errSecSuccess) return s;
  Entry* e = file.contents().find(service, account);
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
  LockedKeychainFile file;
  if (OSStatus s = LockedKeychainFile::open(impl_->path, true, file); s != errSecSuccess) return s;
  if (file.contents().find(service, account) != nullptr) return errSecDuplicateItem;
  Entry e;
  e.service = std::string(service);
  e.account = std::string(account);
  e.password.assign(password.begin(), password.end());
  file.contents().entries.push_back(std::move(e));
  return file.commit();
}

OSStatus KeychainStore::modify_item_data(const KeychainItemRef& item, std::span<const unsigned char> data) {
  if (auto injected = enter(keychain_standin::Call::Modify)) return *injected;
  if (!item.impl_ || item.impl_->keychain != impl_->path) return errSecInvalidItemRef;
  LockedKeychainFile file;
  if (OSStatus s = LockedKeychainFile::open(impl_->path, true, file); s != errSecSuccess) return s;
  Entry* e = file.contents().find(item.impl_->service, item.impl_->account);
  if (e == nullptr) return errSecInvalidItemRef;
  e->password.assign(data.begin(), data.end());
  return file.commit();
}

OSStatus KeychainStore::delete_item(const KeychainItemRef& item) {
  if (auto injected = enter(keychain_standin::Call::Delete)) return *injected;
  if (!item.impl_ || item.impl_->keychain != impl_->path) return errSecInvalidItemRef;
  LockedKeychainFile file;
  if (OSStatus s = LockedKeychainFile::open(impl_->path, true, file); s != errSecSuccess) return s;
  auto& entries = file.contents().entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->raw && it->service == item.impl_->service && it->account == item.impl_->account) {
      entries.erase(it);
      return file.commit();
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
