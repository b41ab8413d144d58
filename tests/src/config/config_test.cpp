#include "src/config/config.h"

#include <gtest/gtest.h>

#include "src/config/config_file.h"
#include "src/config/config_toml.h"

#include "tests/support/build_paths.h"
#include "tests/support/config_test_util.h"
#include "tests/support/process.h"

namespace vimo {
namespace {

const std::string kBase = "server_url = \"wss://s\"\ndevice_id = \"d\"\ndevice_token = \"t\"\nagent_version = \"1\"\n";

Result<AgentConfig, ConfigDecodeError> decode(const std::string& text) {
  auto table = load_config_table(text);
  EXPECT_TRUE(table.ok()) << table.error().chain_text() << "\n" << text;
  if (!table.ok()) return ConfigDecodeError{table.error().chain_text(), {}};
  return agent_config_from_table(*table);
}

TEST(AgentConfigReading, MinimalTableTakesEveryDefault) {
  auto r = decode(kBase);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const AgentConfig& c = *r;
  EXPECT_EQ(c.server_url, "wss://s");
  EXPECT_EQ(c.device_token.view(), "t");
  EXPECT_TRUE(c.fallback_server_urls.empty());
  EXPECT_EQ(c.log_filter, std::nullopt);
  EXPECT_EQ(c.support_mode, SupportMode::Persistent);
  EXPECT_EQ(c.linux, LinuxConfig{});
  EXPECT_EQ(c.linux.display_backend, std::nullopt);
  EXPECT_TRUE(c.linux.shm_capture.enabled);
  EXPECT_TRUE(c.linux.xtest_input.enabled);
  EXPECT_EQ(c.linux.remote_input.policy, RemoteInputPolicy::Auto);
}

TEST(AgentConfigReading, AcceptedForms) {
  struct Case {
    std::string extra;
    std::function<void(const AgentConfig&)> check;
  };
  const Case cases[] = {
      {"[linux.remote_input]\n", [](auto& c) { EXPECT_EQ(c.linux.remote_input.policy, RemoteInputPolicy::Auto); }},
      {"support_mode = 'ad_hoc'\n", [](auto& c) { EXPECT_EQ(c.support_mode, SupportMode::AdHoc); }},
      {"support_mode = { ad_hoc = {} }\n", [](auto& c) { EXPECT_EQ(c.support_mode, SupportMode::AdHoc); }},
      {"support_mode = { persistent = [] }\n", [](auto& c) { EXPECT_EQ(c.support_mode, SupportMode::Persistent); }},
      {"unknown = 1\n[linux]\nalso_unknown = 'x'\n[linux.shm_capture]\nenabled = false\nmore = 2\n",
       [](auto& c) { EXPECT_FALSE(c.linux.shm_capture.enabled); }},
      {"linux = ['wayland', [false], [true], ['portal-only']]\n",
       [](auto& c) {
         EXPECT_EQ(c.linux.display_backend, "wayland");
         EXPECT_FALSE(c.linux.shm_capture.enabled);
         EXPECT_EQ(c.linux.remote_input.policy, RemoteInputPolicy::PortalOnly);
       }},
      {"linux = ['x']\n", [](auto& c) { EXPECT_TRUE(c.linux.xtest_input.enabled); }},
      {"fallback_server_urls = ['a', \"\"\"b\"\"\", '''c''']\nlog_filter = ''\n",
       [](auto& c) {
         EXPECT_EQ(c.fallback_server_urls, (std::vector<std::string>{"a", "b", "c"}));
         EXPECT_EQ(c.log_filter, "");
       }},
  };
  for (const auto& c : cases) {
    auto r = decode(kBase + c.extra);
    ASSERT_TRUE(r.ok()) << c.extra << " -> " << r.error().text();
    c.check(*r);
  }
}

TEST(AgentConfigReading, DecodeErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string no_server = "device_id = 'd'\ndevice_token = 't'\nagent_version = '1'\n";
  const Case cases[] = {
      {no_server, "missing field `server_url`"},
      {"server_url = 's'\n", "missing field `device_id`"},
      {"server_url = 's'\ndevice_id = 'd'\n", "missing field `device_token`"},
      {"server_url = 's'\ndevice_id = 'd'\ndevice_token = 't'\n", "missing field `agent_version`"},
      {no_server + "server_url = 1\n", "invalid type: integer `1`, expected a string for key `server_url`"},
      {no_server + "server_url = 1.5\n", "invalid type: floating point `1.5`, expected a string for key `server_url`"},
      {no_server + "server_url = 1e16\n",
       "invalid type: floating point `10000000000000000.0`, expected a string for key `server_url`"},
      {no_server + "server_url = -0.0\n",
       "invalid type: floating point `-0.0`, expected a string for key `server_url`"},
      {no_server + "server_url = nan\n", "invalid type: floating point `NaN`, expected a string for key `server_url`"},
      {no_server + "server_url = 1979-05-27T07:32:00Z\n", "invalid type: map, expected a string for key `server_url`"},
      {kBase + "fallback_server_urls = 'x'\n",
       "invalid type: string \"x\", expected a sequence for key `fallback_server_urls`"},
      {kBase + "fallback_server_urls = ['a', true]\n",
       "invalid type: boolean `true`, expected a string for key `fallback_server_urls`"},
      {kBase + "log_filter = []\n", "invalid type: sequence, expected a string for key `log_filter`"},
      {kBase + "linux = 1\n", "invalid type: integer `1`, expected struct LinuxConfig for key `linux`"},
      {kBase + "[linux]\ndisplay_backend = 5\n",
       "invalid type: integer `5`, expected a string for key `linux.display_backend`"},
      {kBase + "[linux.shm_capture]\n", "missing field `enabled` for key `linux.shm_capture`"},
      {kBase + "[linux.xtest_input]\nenabled = 'yes'\n",
       "invalid type: string \"yes\", expected a boolean for key `linux.xtest_input.enabled`"},
      {kBase + "[linux]\nshm_capture = 'on'\n",
       "invalid type: string \"on\", expected struct ShmCaptureConfig for key `linux.shm_capture`"},
      {kBase + "[linux]\nxtest_input = []\n",
       "invalid length 0, expected struct XTestInputConfig with 1 element for key `linux.xtest_input`"},
      {kBase + "[linux]\nshm_capture = [true, false]\n",
       "invalid length 2, expected fewer elements in array for key `linux.shm_capture`"},
      {kBase + "[linux]\nremote_input = 3\n",
       "invalid type: integer `3`, expected struct RemoteInputConfig for key `linux.remote_input`"},
      {kBase + "[linux.remote_input]\npolicy = 'portal_only'\n",
       "unknown variant `portal_only`, expected `auto` or `portal-only` for key `linux.remote_input.policy`"},
      {kBase + "support_mode = 'Ad_hoc'\n",
       "unknown variant `Ad_hoc`, expected `persistent` or `ad_hoc` for key `support_mode`"},
      {kBase + "support_mode = 1\n", "invalid type: unit variant, expected string only for key `support_mode`"},
      {kBase + "support_mode = {}\n", "wanted exactly 1 element, found 0 elements for key `support_mode`"},
      {kBase + "support_mode = { ad_hoc = {}, persistent = {} }\n",
       "wanted exactly 1 element, more than 1 element for key `support_mode`"},
      {kBase + "support_mode = { ad-hoc = {} }\n",
       "unknown variant `ad-hoc`, expected `persistent` or `ad_hoc` for key `support_mode`"},
      {kBase + "support_mode = { ad_hoc = { x = 1 } }\n", "expected empty table for key `support_mode`"},
      {kBase + "support_mode = { ad_hoc = [1] }\n", "expected empty array for key `support_mode`"},
      {kBase + "support_mode = { ad_hoc = 'x' }\n", "expected table, found string for key `support_mode`"},
      {kBase + "support_mode = { ad_hoc = 2 }\n", "expected table, found integer for key `support_mode`"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(AgentConfigReading, RecordAsArray) {
  auto parse = [](const std::string& value) {
    auto t = load_config_table("v = " + value + "\n");
    EXPECT_TRUE(t.ok());
    return agent_config_from_table(*t->get("v"));
  };
  auto ok = parse("['s', [], 'd', 't', '1']");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->agent_version, "1");
  EXPECT_EQ(parse("['s', []]").error().text(), "invalid length 2, expected struct AgentConfig with 8 elements");
  EXPECT_EQ(parse("['s', [], 'd', 't', '1', [], 'f', 'persistent', 'x']").error().text(),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(parse("'s'").error().text(), "invalid type: string \"s\", expected struct AgentConfig");
}

TEST(ConfigEnums, VariantTexts) {
  EXPECT_EQ(*support_mode_variant("ad_hoc"), SupportMode::AdHoc);
  EXPECT_EQ(*support_mode_variant("persistent"), SupportMode::Persistent);
  for (const char* bad : {"Ad_hoc", "ad-hoc", ""}) {
    EXPECT_EQ(support_mode_variant(bad).error().text(),
              fmt::format("unknown variant `{}`, expected `persistent` or `ad_hoc`", bad));
  }
  EXPECT_EQ(*remote_input_policy_variant("portal-only"), RemoteInputPolicy::PortalOnly);
  EXPECT_EQ(remote_input_policy_variant("portal_only").error().text(),
            "unknown variant `portal_only`, expected `auto` or `portal-only`");
  EXPECT_EQ(support_mode_text(SupportMode::AdHoc), "ad_hoc");
  EXPECT_EQ(remote_input_policy_text(RemoteInputPolicy::PortalOnly), "portal-only");
}

struct Golden {
  std::string fixture;
  AgentConfig config;
  std::string python_json;  // what tomllib reads
};

std::vector<Golden> goldens() {
  std::vector<Golden> g;
  AgentConfig a = testing::sample_config();
  g.push_back({"default_linux.toml", a,
               R"({"agent_version": "0.1.0", "device_id": "dev-42", "device_token_protected": )"
               R"("macos-system-keychain-v1", "fallback_server_urls": [], "linux": {"remote_input": )"
               R"({"policy": "auto"}, "shm_capture": {"enabled": true}, "xtest_input": {"enabled": true}}, )"
               R"("server_url": "wss://rmm.example.test/ws", "support_mode": "persistent"})"});
  AgentConfig b = a;
  b.log_filter = "";
  b.fallback_server_urls = {"wss://b.example.test/ws"};
  b.support_mode = SupportMode::AdHoc;
  g.push_back({"empty_log_filter_one_fallback.toml", b,
               R"({"agent_version": "0.1.0", "device_id": "dev-42", "device_token_protected": )"
               R"("macos-system-keychain-v1", "fallback_server_urls": ["wss://b.example.test/ws"], )"
               R"("linux": {"remote_input": {"policy": "auto"}, "shm_capture": {"enabled": true}, )"
               R"("xtest_input": {"enabled": true}}, "log_filter": "", "server_url": )"
               R"("wss://rmm.example.test/ws", "support_mode": "ad_hoc"})"});
  AgentConfig c = a;
  c.fallback_server_urls = {"wss://b.example.test/ws", "wss://c.example.test/ws", "wss://d.example.test/ws"};
  c.log_filter = "debug,vimo_agent::config=trace";
  c.linux.display_backend = "x11 \"quoted\"\ttab\\\x01";
  c.linux.shm_capture.enabled = false;
  c.linux.remote_input.policy = RemoteInputPolicy::PortalOnly;
  g.push_back({"three_fallbacks_linux_settings.toml", c,
               R"({"agent_version": "0.1.0", "device_id": "dev-42", "device_token_protected": )"
               R"("macos-system-keychain-v1", "fallback_server_urls": ["wss://b.example.test/ws", )"
               R"("wss://c.example.test/ws", "wss://d.example.test/ws"], "linux": {"display_backend": )"
               R"("x11 \"quoted\"\ttab\\\u0001", "remote_input": {"policy": "portal-only"}, )"
               R"("shm_capture": {"enabled": false}, "xtest_input": {"enabled": true}}, "log_filter": )"
               R"("debug,vimo_agent::config=trace", "server_url": "wss://rmm.example.test/ws", )"
               R"("support_mode": "persistent"})"});
  return g;
}

TEST(AgentConfigWriting, GoldenFilesAndRoundTrip) {
  for (const auto& g : goldens()) {
    std::string path = std::string(vimo::testing::fixtures_dir()) + "/config/" + g.fixture;
    auto text = render_protected_config(g.config, kMacosKeychainScheme);
    ASSERT_TRUE(text.ok()) << text.error().chain_text();
    EXPECT_EQ(*text, testing::read_file(path)) << g.fixture;

    // Read back with the token put in place of its protection.
    auto table = load_config_table(*text);
    ASSERT_TRUE(table.ok()) << table.error().chain_text();
    table->erase("device_token_protected");
    table->insert("device_token", std::string(g.config.device_token.view()));
    auto back = agent_config_from_table(*table);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, g.config) << g.fixture;

    auto py = testing::run_process(
        {"/usr/bin/python3", "-c",
         "import json,sys,tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1],'rb')),sort_keys=True))", path});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, g.python_json + "\n") << g.fixture;
  }
}

TEST(AgentConfigWriting, DefaultLayoutShape) {
  auto text = render_protected_config(testing::sample_config(), kMacosKeychainScheme);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("device_token ="), std::string::npos);
  EXPECT_EQ(text->find("[linux]"), std::string::npos);
  EXPECT_EQ(text->find("log_filter"), std::string::npos);
  EXPECT_EQ(text->rfind("agent_version = ", 0), 0u);
}

TEST(AgentConfigWriting, TextThatIsNotUtf8IsRefused) {
  AgentConfig c = testing::sample_config();
  c.server_url = "wss://\xff";
  auto text = render_protected_config(c, kMacosKeychainScheme);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().chain_text(), "serializing agent config: value of `server_url` is not valid UTF-8");
}

TEST(ConfigToml, ParseErrorsNameLineAndColumnButNoSourceText) {
  auto r = load_config_table("server_url = \"wss://s\"\ndevice_token = supersecret\n");
  ASSERT_FALSE(r.ok());
  std::string text = r.error().chain_text();
  EXPECT_EQ(text.rfind("TOML parse error at line 2, column ", 0), 0u) << text;
  EXPECT_EQ(text.find("supersecret"), std::string::npos) << text;
}

TEST(ConfigToml, AKeyGivenTwiceInOneTableIsADuplicateKey) {
  struct Case {
    std::string text;
    std::string error;  // after "TOML parse error at line {}, column {}: "
  };
  const Case cases[] = {
      {"device_id = \"a\"\ndevice_id = \"secret-b\"\n", "duplicate key: `device_id`"},
      {"[t]\nx = 1\n[t]\ny = 2\n", "duplicate key: `t`"},
      {"t = 1\n[t]\n", "duplicate key: `t`"},
      {"  device_id   =  \"a\"\ndevice_id=\"secret-b\"\n", "duplicate key: `device_id`"},
      {"linux.display_backend = \"x\"\nlinux.display_backend = \"secret-y\"\n", "duplicate key: `display_backend`"},
      {"[linux]\ndisplay_backend = \"x\"\n[linux]\n", "duplicate key: `linux`"},
      {"[a.b]\nx = 1\n[a . b]\n", "duplicate key: `b`"},
      {"\"a b\" = 1\n\"a b\" = 2\n", "duplicate key: `a b`"},
      {"'a b' = 1\n\"a b\" = 2\n", "duplicate key: `a b`"},
      {"x.\"q\\\"=\" = 1\nx.\"q\\\"=\" = 2\n", "duplicate key: `q\"=`"},
  };
  for (const auto& c : cases) {
    auto dup = load_config_table(c.text);
    ASSERT_FALSE(dup.ok()) << c.text;
    const std::string text = dup.error().chain_text();
    EXPECT_EQ(text.rfind("TOML parse error at line ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(": " + c.error)) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(ConfigToml, WriterArraysAndKeys) {
  toml::table t;
  t.insert("needs quotes", 1);
  t.insert("list", toml::array{1, 2});
  t.insert("e", toml::table{});
  auto text = render_config_table(t);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "list = [\n    1,\n    2,\n]\n\"needs quotes\" = 1\n\n[e]\n");
  toml::table bad;
  bad.insert("f", 1.5);
  EXPECT_FALSE(render_config_table(bad).ok());
}

}  // namespace
}  // namespace vimo
