// The JSON engine against RapidJSON on the same data: writing a large inventory-like report, and
// reading a corpus of command-like messages into typed values (RapidJSON: DOM parse only).
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "shared/json/describe.h"
#include "shared/json/envelope.h"

namespace vimo::bench {

// ---- An inventory-like report.
struct App {
  std::string name;
  std::string version;
  std::optional<std::string> publisher;
  std::optional<json::UtcTime> installed_at;
  std::uint64_t size_bytes = 0;
};
constexpr auto json_record(const App*) {
  using namespace json;
  return record<App>("App", required("name", &App::name), required("version", &App::version),
                     optional("publisher", &App::publisher, WhenNone::write_null),
                     optional("installed_at", &App::installed_at, WhenNone::leave_out),
                     defaulted("size_bytes", &App::size_bytes));
}
struct Proc {
  std::uint32_t pid = 0;
  std::string name;
  float cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::optional<std::string> user;
};
constexpr auto json_record(const Proc*) {
  using namespace json;
  return record<Proc>("Proc", required("pid", &Proc::pid), required("name", &Proc::name),
                      required("cpu_percent", &Proc::cpu_percent), required("memory_bytes", &Proc::memory_bytes),
                      optional("user", &Proc::user, WhenNone::write_null));
}
struct Inventory {
  std::string device_id;
  std::string hostname;
  std::vector<App> apps;
  std::vector<Proc> processes;
  std::vector<std::string> ip_addresses;
  Envelope envelope;
};
constexpr auto json_record(const Inventory*) {
  using namespace json;
  return kind<Inventory>(
      "inventory", required("device_id", &Inventory::device_id), required("hostname", &Inventory::hostname),
      required("apps", &Inventory::apps), required("processes", &Inventory::processes),
      required("ip_addresses", &Inventory::ip_addresses), defaulted("envelope", &Inventory::envelope, &Envelope::now));
}
using Report = std::variant<Inventory>;
constexpr auto json_union(const Report*) { return json::tagged_union<Report>("AgentMessage", "type"); }

Inventory make_inventory() {
  std::mt19937 rng(7);
  Inventory inv;
  inv.device_id = "5f0c6d1e-8b7a-4c2e-9d3f-0a1b2c3d4e5f";
  inv.hostname = "Jane\xe2\x80\x99s MacBook Pro";
  for (int i = 0; i < 800; ++i) {
    App a;
    a.name = "Application Number " + std::to_string(i) + (i % 7 == 0 ? " \"Pro\"" : "");
    a.version = std::to_string(rng() % 20) + "." + std::to_string(rng() % 10) + "." + std::to_string(rng() % 100);
    if (i % 3) a.publisher = "Publisher Company Incorporated " + std::to_string(i % 40);
    if (i % 2)
      a.installed_at =
          json::UtcTime{1700000000 + static_cast<std::int64_t>(rng() % 10000000), (rng() % 1000) * 1000000};
    a.size_bytes = rng() * 1024ULL;
    inv.apps.push_back(std::move(a));
  }
  for (int i = 0; i < 400; ++i) {
    Proc p;
    p.pid = 100 + i;
    p.name = i % 5 ? "com.apple.process.helper" + std::to_string(i) : "/usr/libexec/some\tdaemon";
    p.cpu_percent = static_cast<float>(rng() % 10000) / 100.0f;
    p.memory_bytes = rng() * 4096ULL;
    if (i % 4) p.user = i % 8 ? "root" : "jane";
    inv.processes.push_back(std::move(p));
  }
  inv.ip_addresses = {"192.168.1.23", "fe80::1c2b:3a4d:5e6f:7a8b", "10.0.0.7"};
  inv.envelope.ts = json::UtcTime{1781442786, 123456000};
  return inv;
}

template <class W>
void rapid_optional_string(W& w, const char* key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(v->data(), static_cast<rapidjson::SizeType>(v->size()));
  } else {
    w.Null();
  }
}

// Like the engine's writer, the baseline keeps its buffer's room from one text to the next and
// hands each text over as a std::string.
std::string rapid_write(const Inventory& inv) {
  thread_local rapidjson::StringBuffer sb;
  sb.Clear();
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("type");
  w.String("inventory");
  w.Key("device_id");
  w.String(inv.device_id.data(), static_cast<rapidjson::SizeType>(inv.device_id.size()));
  w.Key("hostname");
  w.String(inv.hostname.data(), static_cast<rapidjson::SizeType>(inv.hostname.size()));
  w.Key("apps");
  w.StartArray();
  for (const auto& a : inv.apps) {
    w.StartObject();
    w.Key("name");
    w.String(a.name.data(), static_cast<rapidjson::SizeType>(a.name.size()));
    w.Key("version");
    w.String(a.version.data(), static_cast<rapidjson::SizeType>(a.version.size()));
    rapid_optional_string(w, "publisher", a.publisher);
    if (a.installed_at) {
      std::string t = json::format_rfc3339(*a.installed_at);
      w.Key("installed_at");
      w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    }
    w.Key("size_bytes");
    w.Uint64(a.size_bytes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("processes");
  w.StartArray();
  for (const auto& p : inv.processes) {
    w.StartObject();
    w.Key("pid");
    w.Uint(p.pid);
    w.Key("name");
    w.String(p.name.data(), static_cast<rapidjson::SizeType>(p.name.size()));
    w.Key("cpu_percent");
    w.Double(p.cpu_percent);
    w.Key("memory_bytes");
    w.Uint64(p.memory_bytes);
    rapid_optional_string(w, "user", p.user);
    w.EndObject();
  }
  w.EndArray();
  w.Key("ip_addresses");
  w.StartArray();
  for (const auto& ip : inv.ip_addresses) w.String(ip.data(), static_cast<rapidjson::SizeType>(ip.size()));
  w.EndArray();
  std::string t = json::format_rfc3339(inv.envelope.ts);
  w.Key("envelope");
  w.StartObject();
  w.Key("ts");
  w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

void BM_WriteInventory_Vimo(benchmark::State& state) {
  Report r = make_inventory();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = json::to_json_string(r);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteInventory_Vimo);

void BM_WriteInventory_RapidJson(benchmark::State& state) {
  Inventory inv = make_inventory();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = rapid_write(inv);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteInventory_RapidJson);

// ---- Command-like messages.
struct Welcome {
  std::string device_id;
  std::uint32_t heartbeat_interval_secs = 10;
  std::vector<std::string> fallback_server_urls;
  std::optional<std::string> support_mode;
};
constexpr auto json_record(const Welcome*) {
  using namespace json;
  return kind<Welcome>("welcome", required("device_id", &Welcome::device_id),
                       defaulted("heartbeat_interval_secs", &Welcome::heartbeat_interval_secs),
                       defaulted("fallback_server_urls", &Welcome::fallback_server_urls),
                       optional_defaulted("support_mode", &Welcome::support_mode, WhenNone::leave_out));
}
enum class Button : std::uint8_t { Left, Right, Middle };
constexpr auto json_enum(const Button*) {
  using namespace json;
  return enumeration("Button", wire(Button::Left, "left"), wire(Button::Right, "right"),
                     wire(Button::Middle, "middle"));
}
struct PointerMove {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::optional<std::uint32_t> display;
};
constexpr auto json_record(const PointerMove*) {
  using namespace json;
  return kind<PointerMove>("pointer_move", required("x", &PointerMove::x), required("y", &PointerMove::y),
                           optional_defaulted("display", &PointerMove::display, WhenNone::leave_out));
}
struct PointerButton {
  Button button = Button::Left;
  bool down = false;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
constexpr auto json_record(const PointerButton*) {
  using namespace json;
  return kind<PointerButton>("pointer_button", required("button", &PointerButton::button),
                             required("down", &PointerButton::down), required("x", &PointerButton::x),
                             required("y", &PointerButton::y));
}
using InputEvent = std::variant<PointerMove, PointerButton>;
constexpr auto json_union(const InputEvent*) { return json::tagged_union<InputEvent>("InputEvent", "kind"); }
struct RemoteInput {
  std::string session_id;
  std::vector<InputEvent> events;
};
constexpr auto json_record(const RemoteInput*) {
  using namespace json;
  return kind<RemoteInput>("remote_desktop_input", required("session_id", &RemoteInput::session_id),
                           required("events", &RemoteInput::events));
}
struct TerminalInput {
  std::string session_id;
  std::string data_base64;
};
constexpr auto json_record(const TerminalInput*) {
  using namespace json;
  return kind<TerminalInput>("terminal_input", required("session_id", &TerminalInput::session_id),
                             required("data_base64", &TerminalInput::data_base64));
}
struct FileChunk {
  std::string transfer_id;
  std::uint64_t offset = 0;
  std::string data_base64;
  bool last = false;
};
constexpr auto json_record(const FileChunk*) {
  using namespace json;
  return kind<FileChunk>("file_transfer_chunk", required("transfer_id", &FileChunk::transfer_id),
                         required("offset", &FileChunk::offset), required("data_base64", &FileChunk::data_base64),
                         defaulted("last", &FileChunk::last));
}
struct Command {
  std::string id;
  std::string kind;
  json::JsonValue payload;
};
constexpr auto json_record(const Command*) {
  using namespace json;
  return kind<Command>("command", required("id", &Command::id), required("kind", &Command::kind),
                       defaulted("payload", &Command::payload));
}
using ServerMessage = std::variant<Welcome, RemoteInput, TerminalInput, FileChunk, Command>;
constexpr auto json_union(const ServerMessage*) { return json::tagged_union<ServerMessage>("ServerMessage", "type"); }

std::vector<std::string> make_corpus(bool tag_last) {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  std::string b64(3000, 'A');
  for (auto& c : b64) c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
  auto tagged = [&](std::string tag, std::string body) {
    return tag_last ? "{" + body + ",\"type\":\"" + tag + "\"}" : "{\"type\":\"" + tag + "\"," + body + "}";
  };
  for (int i = 0; i < 1000; ++i) {
    switch (i % 5) {
      case 0:
        out.push_back(tagged(
            "welcome",
            R"("device_id":"5f0c6d1e-8b7a-4c2e-9d3f-0a1b2c3d4e5f","heartbeat_interval_secs":10,"fallback_server_urls":["https://a.example.com","https://b.example.com"],"support_mode":"persistent")"));
        break;
      case 1: {
        std::string events;
        for (int e = 0; e < 8; ++e) {
          if (e) events += ",";
          events += e % 2 ? R"({"kind":"pointer_move","x":)" + std::to_string(rng() % 65536) + R"(,"y":)" +
                                std::to_string(rng() % 65536) + "}"
                          : R"({"kind":"pointer_button","button":"left","down":true,"x":120,"y":4000})";
        }
        out.push_back(tagged("remote_desktop_input", R"("session_id":"rd-12345","events":[)" + events + "]"));
        break;
      }
      case 2:
        out.push_back(
            tagged("terminal_input", R"("session_id":"term-1","data_base64":"bHMgLWxhIC91c3IvbG9jYWwvYmluCg==")"));
        break;
      case 3:
        out.push_back(tagged("file_transfer_chunk", R"("transfer_id":"ft-998","offset":)" + std::to_string(i * 3000) +
                                                        R"(,"data_base64":")" + b64 + R"(","last":false)"));
        break;
      default:
        out.push_back(tagged(
            "command",
            R"("id":"cmd-)" + std::to_string(i) +
                R"(","kind":"patch.install","payload":{"patch_id":"macos:Safari17.2","title":"Safari 17.2","reboot_until_done":true,"kb_article_ids":["KB1","KB2"]})"));
    }
  }
  return out;
}

std::size_t corpus_bytes(const std::vector<std::string>& c) {
  std::size_t n = 0;
  for (const auto& s : c) n += s.size();
  return n;
}

void read_vimo(benchmark::State& state, bool tag_last) {
  auto corpus = make_corpus(tag_last);
  for (auto _ : state) {
    for (const auto& text : corpus) {
      auto r = json::parse_union_text<ServerMessage>(text);
      if (!r.ok()) state.SkipWithError(r.error().text().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(corpus)));
}
void BM_ReadCommands_Vimo(benchmark::State& state) { read_vimo(state, false); }
void BM_ReadCommands_Vimo_TagLast(benchmark::State& state) { read_vimo(state, true); }
BENCHMARK(BM_ReadCommands_Vimo);
BENCHMARK(BM_ReadCommands_Vimo_TagLast);

void BM_ReadCommands_RapidJsonDom(benchmark::State& state) {
  auto corpus = make_corpus(false);
  for (auto _ : state) {
    for (const auto& text : corpus) {
      rapidjson::Document d;
      d.Parse(text.data(), text.size());
      if (d.HasParseError()) state.SkipWithError("parse error");
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(corpus)));
}
BENCHMARK(BM_ReadCommands_RapidJsonDom);

// The same DOM parse with its values' memory kept from one message to the next, as the engine
// keeps its arena: one document whose values go into a pool over one buffer, cleared before each
// message (no message of the corpus outgrows it). The parse stacks are the library's default.
void BM_ReadCommands_RapidJsonDomReuse(benchmark::State& state) {
  using Pool = rapidjson::MemoryPoolAllocator<>;
  using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool>;
  auto corpus = make_corpus(false);
  std::size_t largest = 0;
  for (const auto& text : corpus) largest = std::max(largest, text.size());
  std::vector<char> room(std::max<std::size_t>(64 * 1024, largest * 8));
  Pool values(room.data(), room.size());
  Document d(&values);
  const std::size_t own_room = values.Capacity();
  for (const auto& text : corpus) {
    values.Clear();
    d.Parse(text.data(), text.size());
    if (values.Capacity() != own_room) state.SkipWithError("a message outgrew the value pool's buffer");
  }
  for (auto _ : state) {
    for (const auto& text : corpus) {
      values.Clear();
      d.Parse(text.data(), text.size());
      if (d.HasParseError()) state.SkipWithError("parse error");
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes(corpus)));
}
BENCHMARK(BM_ReadCommands_RapidJsonDomReuse);

}  // namespace vimo::bench

BENCHMARK_MAIN();
