// One target's SNMP enrichment done by a plain net-snmp client, for bench/discovery.sh: one
// process, one v3 session (net-snmp's single-session API, synchronous requests), the same work
// as the agent's enrichment: one GET of the five system scalars, then each of the fifteen columns
// walked with GETBULK, 16 repetitions a request, until the answer leaves the column.
//
//   snmp_session TARGET USER AUTH_SECRET PRIV_SECRET TIMEOUT_MS
//       (SHA authentication, AES privacy) prints "varbinds N" and "elapsed_ms N", the time from
//       the session's set-up (keys, engine discovery) to the last answer
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace {

constexpr const char* kScalars[] = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.5.0",
                                    "1.3.6.1.2.1.1.6.0"};
constexpr const char* kColumns[] = {
    "1.3.6.1.2.1.2.2.1.2",          "1.3.6.1.2.1.2.2.1.6",          "1.3.6.1.2.1.2.2.1.8",
    "1.3.6.1.2.1.31.1.1.1.15",      "1.3.6.1.2.1.4.34.1.3",         "1.3.6.1.2.1.47.1.1.1.1.2",
    "1.3.6.1.2.1.47.1.1.1.1.11",    "1.0.8802.1.1.2.1.4.1.1.5",     "1.0.8802.1.1.2.1.4.1.1.7",
    "1.0.8802.1.1.2.1.4.1.1.9",     "1.3.6.1.2.1.17.4.3.1.2",       "1.3.6.1.4.1.9.9.23.1.2.1.1.4",
    "1.3.6.1.4.1.9.9.23.1.2.1.1.6", "1.3.6.1.4.1.9.9.23.1.2.1.1.7", "1.3.6.1.4.1.9.9.23.1.2.1.1.8",
};
constexpr long kRepetitions = 16;

struct Name {
  oid parts[MAX_OID_LEN];
  size_t length = MAX_OID_LEN;
};

Name parse(const char* text) {
  Name name;
  if (read_objid(text, name.parts, &name.length) == 0) {
    std::fprintf(stderr, "bad OID %s\n", text);
    std::exit(2);
  }
  return name;
}

// Sends one request and returns its answer (the caller frees it), or null after the library's
// retries. An error status ends the run: the bench's agent answers every request.
netsnmp_pdu* ask(void* session, netsnmp_pdu* request) {
  netsnmp_pdu* response = nullptr;
  if (snmp_sess_synch_response(session, request, &response) != STAT_SUCCESS || response == nullptr) {
    std::fprintf(stderr, "request failed: %s\n", snmp_api_errstring(snmp_errno));
    std::exit(1);
  }
  if (response->errstat != SNMP_ERR_NOERROR) {
    std::fprintf(stderr, "SNMP error status: %s\n", snmp_errstring(response->errstat));
    std::exit(1);
  }
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: snmp_session TARGET USER AUTH_SECRET PRIV_SECRET TIMEOUT_MS\n");
    return 2;
  }
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
  init_snmp("vimo-bench");
  // From the session's set-up on, as the agent's figure runs from its client's.
  const auto started = std::chrono::steady_clock::now();

  netsnmp_session settings;
  snmp_sess_init(&settings);
  std::string peer = argv[1];
  settings.peername = peer.data();
  settings.version = SNMP_VERSION_3;
  settings.securityName = argv[2];
  settings.securityNameLen = std::strlen(argv[2]);
  settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
  settings.securityAuthProto = usmHMACSHA1AuthProtocol;
  settings.securityAuthProtoLen = USM_AUTH_PROTO_SHA_LEN;
  settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
  settings.securityPrivProto = usmAESPrivProtocol;
  settings.securityPrivProtoLen = USM_PRIV_PROTO_AES_LEN;
  settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
  if (generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                  reinterpret_cast<const u_char*>(argv[3]), std::strlen(argv[3]), settings.securityAuthKey,
                  &settings.securityAuthKeyLen) != SNMPERR_SUCCESS ||
      generate_Ku(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                  reinterpret_cast<const u_char*>(argv[4]), std::strlen(argv[4]), settings.securityPrivKey,
                  &settings.securityPrivKeyLen) != SNMPERR_SUCCESS) {
    std::fprintf(stderr, "deriving the keys failed\n");
    return 1;
  }
  settings.timeout = std::atol(argv[5]) * 1000L;
  settings.retries = 1;
  void* session = snmp_sess_open(&settings);
  if (session == nullptr) {
    std::fprintf(stderr, "opening the session failed\n");
    return 1;
  }

  std::size_t varbinds = 0;
  netsnmp_pdu* get = snmp_pdu_create(SNMP_MSG_GET);
  for (const char* text : kScalars) {
    const Name name = parse(text);
    snmp_add_null_var(get, name.parts, name.length);
  }
  netsnmp_pdu* answer = ask(session, get);
  for (auto* v = answer->variables; v != nullptr; v = v->next_variable) ++varbinds;
  snmp_free_pdu(answer);

  for (const char* text : kColumns) {
    const Name column = parse(text);
    Name next = column;
    for (bool inside = true; inside;) {
      netsnmp_pdu* bulk = snmp_pdu_create(SNMP_MSG_GETBULK);
      bulk->non_repeaters = 0;
      bulk->max_repetitions = kRepetitions;
      snmp_add_null_var(bulk, next.parts, next.length);
      netsnmp_pdu* response = ask(session, bulk);
      inside = response->variables != nullptr;
      for (auto* v = response->variables; v != nullptr && inside; v = v->next_variable) {
        if (v->type == SNMP_ENDOFMIBVIEW || v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE ||
            v->name_length < column.length || std::memcmp(v->name, column.parts, column.length * sizeof(oid)) != 0) {
          inside = false;
          break;
        }
        ++varbinds;
        std::memcpy(next.parts, v->name, v->name_length * sizeof(oid));
        next.length = v->name_length;
      }
      snmp_free_pdu(response);
    }
  }
  snmp_sess_close(session);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::printf("varbinds %zu\n", varbinds);
  std::printf("elapsed_ms %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}
