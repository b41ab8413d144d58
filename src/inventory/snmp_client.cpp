// net-snmp keeps process-wide state (its user table, its transports, its statistics) that its
// single-session calls read and change, so every call into the library here is made under one
// lock; none of them blocks, because a session's socket is read only once Asio says it is
// readable.
#include "src/inventory/snmp_client.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

namespace vimo::inventory {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// The library's set-up, once per process: no configuration or persistent files, no MIB files
// (values are read raw), no log output. Its log goes to a callback nobody listens on (without any
// handler it would write to standard error), and its persistent directory is one under which no
// directory can be made, so it leaves no files behind.
void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(library_mutex());
    snmp_disable_log();
    snmp_enable_calllog();
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, "/dev/null/vimo-snmp");
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/nonexistent");
    init_snmp("vimo-agent");
  });
}

struct PduFree {
  void operator()(netsnmp_pdu* pdu) const {
    if (pdu != nullptr) snmp_free_pdu(pdu);
  }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

const char* api_error_text(int code) { return snmp_api_errstring(code); }

// A descriptor set of the library's own kind, large enough for `socket` whatever its number (a
// plain fd_set holds only descriptors below 1024, and the open-file limit is raised far above).
class DescriptorSet {
 public:
  explicit DescriptorSet(int socket) {
    netsnmp_large_fd_set_init(&set_, std::max(FD_SETSIZE, socket + 1));
    NETSNMP_LARGE_FD_ZERO(&set_);
  }
  ~DescriptorSet() { netsnmp_large_fd_set_cleanup(&set_); }
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;
  netsnmp_large_fd_set* get() { return &set_; }

 private:
  netsnmp_large_fd_set set_{};
};

void wipe(void* data, std::size_t size) { secure_zero(data, size); }

// A user of the library's table: its keys wiped, then taken out and released.
void drop_user(struct usmUser* user) {
  if (user == nullptr) return;
  usm_remove_user(user);
  if (user->authKey) wipe(user->authKey, user->authKeyLen);
  if (user->authKeyKu) wipe(user->authKeyKu, user->authKeyKuLen);
  if (user->privKey) wipe(user->privKey, user->privKeyLen);
  if (user->privKeyKu) wipe(user->privKeyKu, user->privKeyKuLen);
  usm_free_user(user);
}

// The REPORT a v3 agent answers with when it refuses a request, named by its counter.
std::string report_text(const netsnmp_pdu& report) {
  static constexpr oid kUsmStats[] = {1, 3, 6, 1, 6, 3, 15, 1, 1};
  static constexpr const char* kNames[] = {"unsupported security level",
                                           "not in time window",
                                           "unknown user name",
                                           "unknown engine ID",
                                           "wrong digest (authentication failure)",
                                           "decryption error"};
  const netsnmp_variable_list* v = report.variables;
  if (v != nullptr && v->name_length >= 10 && std::equal(std::begin(kUsmStats), std::end(kUsmStats), v->name)) {
    const oid which = v->name[9];
    if (which >= 1 && which <= 6) return fmt::format("SNMPv3 report: {}", kNames[which - 1]);
  }
  return "SNMPv3 report from the agent";
}

bool is_report_of(const netsnmp_pdu& pdu, oid counter) {
  const netsnmp_variable_list* v = pdu.variables;
  static constexpr oid kUsmStats[] = {1, 3, 6, 1, 6, 3, 15, 1, 1};
  return v != nullptr && v->name_length >= 10 && std::equal(std::begin(kUsmStats), std::end(kUsmStats), v->name) &&
         v->name[9] == counter;
}

SnmpValue value_of(const netsnmp_variable_list& v) {
  SnmpValue out;
  out.type = v.type;
  switch (v.type) {
    case ASN_INTEGER:
      out.integer = v.val.integer != nullptr ? static_cast<std::int64_t>(*v.val.integer) : 0;
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      out.unsigned_value = v.val.integer != nullptr ? static_cast<std::uint32_t>(*v.val.integer) : 0;
      break;
    case ASN_COUNTER64:
      if (v.val.counter64 != nullptr) {
        out.unsigned_value = (static_cast<std::uint64_t>(v.val.counter64->high) << 32) | v.val.counter64->low;
      }
      break;
    case ASN_OBJECT_ID:
      if (v.val.objid != nullptr) {
        for (std::size_t i = 0; i < v.val_len / sizeof(oid); ++i) {
          out.object_id.push_back(static_cast<std::uint32_t>(v.val.objid[i]));
        }
      }
      break;
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      break;
    default:
      if (v.val.string != nullptr) out.bytes.assign(v.val.string, v.val.string + v.val_len);
      break;
  }
  return out;
}

std::vector<VarBind> bindings_of(const netsnmp_pdu& pdu) {
  std::vector<VarBind> out;
  for (const netsnmp_variable_list* v = pdu.variables; v != nullptr; v = v->next_variable) {
    VarBind b;
    for (std::size_t i = 0; i < v->name_length; ++i) b.oid.push_back(static_cast<std::uint32_t>(v->name[i]));
    b.value = value_of(*v);
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<oid> library_oid(const Oid& o) { return std::vector<oid>(o.begin(), o.end()); }

struct ProtocolOid {
  const oid* value;
  std::size_t length;
};

ProtocolOid auth_oid(SnmpAuthProtocol p) {
  switch (p) {
    case SnmpAuthProtocol::Md5:
      return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
    case SnmpAuthProtocol::Sha1:
      return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
    case SnmpAuthProtocol::Sha224:
      return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case SnmpAuthProtocol::Sha256:
      return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case SnmpAuthProtocol::Sha384:
      return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
    case SnmpAuthProtocol::Sha512:
      return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
  }
  return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
}

Result<ProtocolOid> priv_oid(SnmpPrivProtocol p) {
  switch (p) {
    case SnmpPrivProtocol::Des:
      return ProtocolOid{usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)};
    case SnmpPrivProtocol::Aes128:
      return ProtocolOid{usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
    case SnmpPrivProtocol::Aes192:
      return ProtocolOid{usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
    case SnmpPrivProtocol::Aes256:
      return ProtocolOid{usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
    case SnmpPrivProtocol::TripleDes:
      break;
  }
  return error_from_message("SNMP client does not support the 3DES privacy protocol");
}

}  // namespace

std::string oid_text(const Oid& o) {
  std::string out;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(o[i]);
  }
  return out;
}

Oid parse_oid(std::string_view text) {
  Oid out;
  while (!text.empty()) {
    auto dot = text.find('.');
    std::string_view arc = text.substr(0, dot);
    std::uint32_t v = 0;
    std::from_chars(arc.data(), arc.data() + arc.size(), v);
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

struct SnmpClient::Impl {
  // What the library's callback found for the request in flight.
  struct Pending {
    int reqid = 0;
    bool done = false;
    int op = 0;
    PduPtr response;
  };

  explicit Impl(const boost::asio::any_io_executor& ex) : descriptor(ex), timer(ex) {}

  ~Impl() {
    std::lock_guard lock(library_mutex());
    if (descriptor.is_open()) (void)descriptor.release();  // the socket belongs to the session
    if (session_handle != nullptr) {
      netsnmp_session* s = snmp_sess_session(session_handle);
      if (s != nullptr) {
        if (s->community != nullptr) wipe(s->community, s->community_len);
        wipe(s->securityAuthKey, sizeof s->securityAuthKey);
        wipe(s->securityPrivKey, sizeof s->securityPrivKey);
        if (s->securityAuthLocalKey) wipe(s->securityAuthLocalKey, s->securityAuthLocalKeyLen);
        if (s->securityPrivLocalKey) wipe(s->securityPrivLocalKey, s->securityPrivLocalKeyLen);
        if (user_created && s->securityEngineIDLen > 0) {
          drop_user(usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName));
        }
      }
      snmp_sess_close(session_handle);
    }
  }

  static int on_response(int op, netsnmp_session*, int reqid, netsnmp_pdu* pdu, void* magic) {
    auto* pending = static_cast<Pending*>(magic);
    if (pending->reqid != reqid) return 1;
    pending->done = true;
    pending->op = op;
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr) pending->response.reset(snmp_clone_pdu(pdu));
    return 1;
  }

  // Sends the request and waits for its answer or its last time-out, retransmissions included.
  Task<Result<PduPtr>> exchange(PduPtr request) {
    {
      std::lock_guard lock(library_mutex());
      pending = Pending{};
      netsnmp_pdu* raw = request.release();
      const int reqid = snmp_sess_async_send(session_handle, raw, &Impl::on_response, &pending);
      if (reqid == 0) {
        const int err = snmp_sess_session(session_handle)->s_snmp_errno;
        snmp_free_pdu(raw);
        co_return error_fmt("sending SNMP request: {}", api_error_text(err));
      }
      pending.reqid = reqid;
    }
    // However the library counts its retransmissions, the exchange is over when every try has had
    // its time (and one more for a v3 clock resynchronisation).
    const auto give_up = std::chrono::steady_clock::now() + request_timeout * (retries + 2);
    while (!pending.done) {
      if (std::chrono::steady_clock::now() >= give_up) co_return error_from_message("SNMP request timed out");
      timeval tv{};
      int block = 1;
      int fds = 0;
      {
        DescriptorSet set(socket);
        std::lock_guard lock(library_mutex());
        snmp_sess_select_info2(session_handle, &fds, set.get(), &tv, &block);
      }
      const auto left = give_up - std::chrono::steady_clock::now();
      const std::chrono::steady_clock::duration library_wait =
          std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      timer.expires_after(block != 0 ? left : std::min(left, library_wait));
      auto which =
          co_await (descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable) ||
                    timer.async_wait(boost::asio::use_awaitable));
      std::lock_guard lock(library_mutex());
      if (which.index() == 0) {
        DescriptorSet readable(socket);
        netsnmp_large_fd_setfd(socket, readable.get());
        snmp_sess_read2(session_handle, readable.get());
      } else {
        snmp_sess_timeout(session_handle);
      }
    }
    if (pending.op == NETSNMP_CALLBACK_OP_TIMED_OUT) co_return error_from_message("SNMP request timed out");
    if (pending.op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pending.response) {
      co_return error_from_message("SNMP request failed");
    }
    co_return std::move(pending.response);
  }

  // Learns the agent's engine ID from its answer to an unauthenticated probe and makes the
  // user's keys for it.
  Task<Status> discover_engine() {
    PduPtr probe(snmp_pdu_create(SNMP_MSG_GET));
    probe->version = SNMP_VERSION_3;
    probe->securityName = strdup("");
    probe->securityNameLen = 0;
    probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    probe->securityModel = SNMP_SEC_MODEL_USM;
    auto answer = co_await exchange(std::move(probe));
    if (!answer.ok()) co_return std::move(answer).error().context("discovering the SNMPv3 engine ID");
    const netsnmp_pdu& report = **answer;
    std::lock_guard lock(library_mutex());
    netsnmp_session* s = snmp_sess_session(session_handle);
    if (s->securityEngineIDLen == 0) {
      if (report.securityEngineIDLen == 0) co_return error_from_message("SNMPv3 agent sent no engine ID");
      s->securityEngineID = static_cast<u_char*>(malloc(report.securityEngineIDLen));
      std::memcpy(s->securityEngineID, report.securityEngineID, report.securityEngineIDLen);
      s->securityEngineIDLen = report.securityEngineIDLen;
    }
    if (s->contextEngineIDLen == 0) {
      s->contextEngineID = static_cast<u_char*>(malloc(s->securityEngineIDLen));
      std::memcpy(s->contextEngineID, s->securityEngineID, s->securityEngineIDLen);
      s->contextEngineIDLen = s->securityEngineIDLen;
    }
    // A user of the same name left for this engine by an earlier session must not lend its keys.
    drop_user(usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName));
    s->flags &= ~SNMP_FLAGS_USER_CREATED;  // opening without an engine ID made no user
    if (create_user_from_session(s) != SNMPERR_SUCCESS) {
      co_return error_from_message("SNMPv3 keys could not be made for the agent's engine");
    }
    user_created = true;
    engine_known = true;
    co_return Status();
  }

  // One request and its answer, with v3's engine discovery first and one resend after a
  // time-window report (the answer carries the agent's clock).
  Task<Result<PduPtr>> request(const std::function<PduPtr()>& make) {
    if (version == SnmpVersion::V3 && !engine_known) {
      auto found = co_await discover_engine();
      if (!found.ok()) co_return std::move(found).error();
    }
    for (int attempt = 0;; ++attempt) {
      PduPtr pdu_out = make();
      auto answer = co_await exchange(std::move(pdu_out));
      if (!answer.ok()) co_return std::move(answer).error();
      const netsnmp_pdu& pdu = **answer;
      if (pdu.command == SNMP_MSG_REPORT) {
        if (attempt == 0 && is_report_of(pdu, 2)) continue;
        co_return error_from_message(report_text(pdu));
      }
      co_return std::move(answer);
    }
  }

  void* session_handle = nullptr;
  int socket = -1;
  SnmpVersion version = SnmpVersion::V2c;
  std::uint32_t bulk_repetitions = 16;
  std::chrono::milliseconds request_timeout{1000};
  int retries = 1;
  bool engine_known = false;
  bool user_created = false;
  Pending pending;
  boost::asio::posix::stream_descriptor descriptor;
  boost::asio::steady_timer timer;
};

SnmpClient::SnmpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SnmpClient::~SnmpClient() = default;

Result<std::unique_ptr<SnmpClient>> SnmpClient::open(const boost::asio::any_io_executor& ex,
                                                     const SnmpClientOptions& options, const SnmpAuth& auth) {
  initialise_library();
  std::optional<ProtocolOid> privacy;
  if (auth.version == SnmpVersion::V3 && auth.privacy_protocol) {
    VIMO_TRY(privacy, priv_oid(*auth.privacy_protocol));
  }

  auto impl = std::make_unique<Impl>(ex);
  impl->version = auth.version;
  impl->bulk_repetitions = options.bulk_repetitions;
  impl->request_timeout = options.request_timeout;
  impl->retries = options.retries;

  netsnmp_session settings;
  std::string peer = options.target.is_v6() ? fmt::format("udp6:[{}]:{}", options.target.to_string(), options.port)
                                            : fmt::format("udp:{}:{}", options.target.to_string(), options.port);
  std::string user = auth.username;
  std::vector<oid> auth_proto_copy;
  {
    std::lock_guard lock(library_mutex());
    snmp_sess_init(&settings);
  }
  settings.peername = peer.data();
  settings.timeout =
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(options.request_timeout).count());
  settings.retries = options.retries;
  settings.flags |= SNMP_FLAGS_DONT_PROBE;
  switch (auth.version) {
    case SnmpVersion::V1:
    case SnmpVersion::V2c:
      settings.version = auth.version == SnmpVersion::V1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
      settings.community = const_cast<u_char*>(auth.community.data());
      settings.community_len = auth.community.size();
      break;
    case SnmpVersion::V3: {
      settings.version = SNMP_VERSION_3;
      settings.securityModel = SNMP_SEC_MODEL_USM;
      settings.securityName = user.data();
      settings.securityNameLen = user.size();
      settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
      if (auth.auth_protocol) {
        const ProtocolOid a = auth_oid(*auth.auth_protocol);
        auth_proto_copy.assign(a.value, a.value + a.length);
        settings.securityAuthProto = auth_proto_copy.data();
        settings.securityAuthProtoLen = auth_proto_copy.size();
        settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
        if (generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                        auth.auth_secret.data(), auth.auth_secret.size(), settings.securityAuthKey,
                        &settings.securityAuthKeyLen) != SNMPERR_SUCCESS) {
          wipe(settings.securityAuthKey, sizeof settings.securityAuthKey);
          return error_from_message("SNMPv3 authentication key could not be made");
        }
        settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
        if (privacy) {
          settings.securityPrivProto = const_cast<oid*>(privacy->value);
          settings.securityPrivProtoLen = privacy->length;
          settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
          if (generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                          auth.privacy_secret.data(), auth.privacy_secret.size(), settings.securityPrivKey,
                          &settings.securityPrivKeyLen) != SNMPERR_SUCCESS) {
            wipe(settings.securityAuthKey, sizeof settings.securityAuthKey);
            wipe(settings.securityPrivKey, sizeof settings.securityPrivKey);
            return error_from_message("SNMPv3 privacy key could not be made");
          }
          settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        }
      } else if (privacy) {
        return error_from_message("SNMPv3 privacy needs an authentication protocol");
      }
      break;
    }
  }

  {
    std::lock_guard lock(library_mutex());
    impl->session_handle = snmp_sess_open(&settings);
    wipe(settings.securityAuthKey, sizeof settings.securityAuthKey);
    wipe(settings.securityPrivKey, sizeof settings.securityPrivKey);
    if (impl->session_handle == nullptr) {
      return error_fmt("opening SNMP session to {}: {}", options.target.to_string(),
                       api_error_text(settings.s_snmp_errno));
    }
    // The library probes for an unknown engine ID with a blocking wait of its own inside the send
    // of the first request, and opening the session clears the flag that stops it: it is set again
    // on the opened session, and `discover_engine` probes asynchronously instead.
    snmp_sess_session(impl->session_handle)->flags |= SNMP_FLAGS_DONT_PROBE;
    netsnmp_transport* transport = snmp_sess_transport(impl->session_handle);
    if (transport == nullptr || transport->sock < 0) return error_from_message("SNMP session has no socket");
    impl->socket = transport->sock;
  }
  boost::system::error_code ec;
  impl->descriptor.assign(impl->socket, ec);
  if (ec) return error_fmt("watching SNMP socket: {}", ec.message());
  return std::unique_ptr<SnmpClient>(new SnmpClient(std::move(impl)));
}

Task<Result<std::vector<VarBind>>> SnmpClient::get(const std::vector<Oid>& oids) {
  const std::function<PduPtr()> make = [&] {
    PduPtr pdu(snmp_pdu_create(SNMP_MSG_GET));
    for (const auto& o : oids) {
      auto name = library_oid(o);
      snmp_add_null_var(pdu.get(), name.data(), name.size());
    }
    return pdu;
  };
  auto answer = co_await impl_->request(make);
  if (!answer.ok()) co_return std::move(answer).error();
  const netsnmp_pdu& pdu = **answer;
  if (pdu.errstat != SNMP_ERR_NOERROR) co_return error_fmt("SNMP error status: {}", snmp_errstring(pdu.errstat));
  co_return bindings_of(pdu);
}

Task<Result<std::vector<VarBind>>> SnmpClient::walk(const Oid& column, std::size_t limit) {
  std::vector<VarBind> rows;
  Oid from = column;
  const bool bulk = impl_->version != SnmpVersion::V1;
  while (rows.size() < limit) {
    const std::function<PduPtr()> make = [&] {
      PduPtr pdu(snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT));
      if (bulk) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = static_cast<long>(impl_->bulk_repetitions);
      }
      auto name = library_oid(from);
      snmp_add_null_var(pdu.get(), name.data(), name.size());
      return pdu;
    };
    auto answer = co_await impl_->request(make);
    if (!answer.ok()) co_return std::move(answer).error();
    const netsnmp_pdu& pdu = **answer;
    if (pdu.errstat == SNMP_ERR_NOSUCHNAME && !bulk) break;  // a v1 agent's end of its MIB
    if (pdu.errstat != SNMP_ERR_NOERROR) co_return error_fmt("SNMP error status: {}", snmp_errstring(pdu.errstat));
    bool ended = pdu.variables == nullptr;
    for (auto& b : bindings_of(pdu)) {
      const bool inside = b.oid.size() > column.size() && std::equal(column.begin(), column.end(), b.oid.begin());
      if (b.value.type == SNMP_ENDOFMIBVIEW || !inside) {
        ended = true;
        break;
      }
      const Oid& previous = rows.empty() ? column : rows.back().oid;
      if (!(previous < b.oid)) co_return error_from_message("SNMP walk OIDs did not increase");
      rows.push_back(std::move(b));
      if (rows.size() == limit) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    from = rows.back().oid;
  }
  co_return rows;
}

}  // namespace vimo::inventory
