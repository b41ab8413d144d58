#include "shared/records/remote_desktop.h"

#include <gtest/gtest.h>

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

// A message kind that carries the capabilities as "hello" and "capabilities_update" do: left out
// when default, the default record when absent.
struct CapabilitiesCarrier {
  std::string device_id;
  RemoteDesktopCapabilities capabilities;
  friend bool operator==(const CapabilitiesCarrier&, const CapabilitiesCarrier&) = default;
};
constexpr auto json_record(const CapabilitiesCarrier*) {
  using namespace json;
  using C = CapabilitiesCarrier;
  return record<C>("CapabilitiesCarrier", required("device_id", &C::device_id),
                   defaulted("capabilities", &C::capabilities).omit_when_default());
}

json::UtcTime sample_time() { return json::utc_time_from_fields(2026, 12, 14, 13, 13, 6, 123456000); }

TEST(RemoteDesktopRecords, WrittenText) {
  RemoteDesktopCapabilities caps;
  caps.capture_available = true;
  caps.input_available = true;
  caps.clipboard_available = true;
  caps.supported_transports = {"webrtc", "webcodecs", "relay"};
  caps.display_count = 2;
  caps.permissions_granted = true;
  caps.system_explorer = true;
  caps.remote_fs_delete = true;
  caps.unavailable_reason = "why \"not\"";
  caps.diagnostic_code = "macos.accessibility_permission_missing";
  expect_golden(caps, R"({"capture_available":true,"input_available":true,"clipboard_available":true,)"
                      R"("supported_transports":["webrtc","webcodecs","relay"],"display_count":2,)"
                      R"("permissions_granted":true,"chunked_file_transfer":false,"system_explorer":true,)"
                      R"("remote_fs_delete":true,"unavailable_reason":"why \"not\"",)"
                      R"("diagnostic_code":"macos.accessibility_permission_missing"})");

  // Only one text present: all nine plain members, then that text.
  RemoteDesktopCapabilities code_only;
  code_only.diagnostic_code = "macos.console_user_helper_unavailable";
  expect_golden(code_only, R"({"capture_available":false,"input_available":false,"clipboard_available":false,)"
                           R"("supported_transports":[],"display_count":0,"permissions_granted":false,)"
                           R"("chunked_file_transfer":false,"system_explorer":false,"remote_fs_delete":false,)"
                           R"("diagnostic_code":"macos.console_user_helper_unavailable"})");

  expect_golden(PermissionState{true, false, false, 1},
                R"({"screen_recording":true,"accessibility":false,"input_monitoring":false,"display_count":1})");
  expect_golden(NegotiatedCodec{VideoCodec::H264Software, 1920, 1080, 30},
                R"({"codec":"h264_software","target_width":1920,"target_height":1080,"target_fps":30})");
  expect_golden(
      IceServer{{"stun:stun.example.net:3478", "turn:turn.example.net"}, "user", SecretString("pw")},
      R"({"urls":["stun:stun.example.net:3478","turn:turn.example.net"],"username":"user","credential":"pw"})");
  expect_golden(IceServer{{"stun:a"}, std::nullopt, std::nullopt}, R"({"urls":["stun:a"]})");
  expect_golden(
      DisplayInfo{69733378, "Display 69733378", 2560, 1440, -1920, -1080, true},
      R"({"id":69733378,"name":"Display 69733378","width":2560,"height":1440,"x":-1920,"y":-1080,"is_primary":true})");
  expect_golden(RemoteDesktopPerformance{10, 9, 8, 18446744073709551615ull, 4294967295u, sample_time()},
                R"({"capture_total":10,"encode_total":9,"sent_total":8,"dropped_total":18446744073709551615,)"
                R"("queue_depth":4294967295,"captured_at":"2026-12-14T13:13:06.123456Z"})");
  expect_golden(RemoteDesktopPerformance{1, 2, 3, 4, 5, std::nullopt},
                R"({"capture_total":1,"encode_total":2,"sent_total":3,"dropped_total":4,"queue_depth":5})");
  expect_golden(RemoteFsEntry{"a.txt", false, 12, 1700000000},
                R"({"name":"a.txt","is_dir":false,"size_bytes":12,"modified_unix_secs":1700000000})");
  expect_golden(RemoteFsEntry{"dir", true, 0, std::nullopt}, R"({"name":"dir","is_dir":true,"size_bytes":0})");
}

TEST(RemoteDesktopRecords, Reading) {
  const std::string kDefaultCaps = R"({"capture_available":false,"input_available":false,"clipboard_available":false,)"
                                   R"("supported_transports":[],"display_count":0,"permissions_granted":false,)"
                                   R"("chunked_file_transfer":false,"system_explorer":false,"remote_fs_delete":false})";
  run_cases({
      // RemoteDesktopCapabilities: every member has a default.
      as<RemoteDesktopCapabilities>("empty object", "{}", kDefaultCaps),
      as<RemoteDesktopCapabilities>("empty array", "[]", kDefaultCaps),
      as<RemoteDesktopCapabilities>(
          "array prefix", "[true, false]",
          R"({"capture_available":true,"input_available":false,"clipboard_available":false,)"
          R"("supported_transports":[],"display_count":0,"permissions_granted":false,)"
          R"("chunked_file_transfer":false,"system_explorer":false,"remote_fs_delete":false})"),
      as<RemoteDesktopCapabilities>("null text is none", R"({"unavailable_reason":null})", kDefaultCaps),
      as<RemoteDesktopCapabilities>("null flag", R"({"capture_available":null})",
                                    "error: invalid type: null, expected a boolean"),
      as<RemoteDesktopCapabilities>("negative count", R"({"display_count":-1})",
                                    "error: invalid value: integer `-1`, expected u32"),
      as<RemoteDesktopCapabilities>("lone string for the transports", R"({"supported_transports":"webrtc"})",
                                    "error: invalid type: string \"webrtc\", expected a sequence"),
      as<RemoteDesktopCapabilities>("12 elements", R"([false,false,false,[],0,false,false,false,false,null,null,1])",
                                    "error: invalid length 12, expected 11 elements in sequence"),
      as<RemoteDesktopCapabilities>("not a record", R"("caps")",
                                    "error: invalid type: string \"caps\", expected struct RemoteDesktopCapabilities"),
      as<RemoteDesktopCapabilities>("duplicate", R"({"system_explorer":true,"system_explorer":true})",
                                    "error: duplicate field `system_explorer`"),

      // PermissionState: all four required.
      as<PermissionState>(
          "keys in any order, extra keys",
          R"({"display_count":2,"x":[1,{}],"input_monitoring":true,)"
          R"("accessibility":true,"screen_recording":false})",
          R"({"screen_recording":false,"accessibility":true,"input_monitoring":true,"display_count":2})"),
      as<PermissionState>(
          "array", "[true,true,true,3]",
          R"({"screen_recording":true,"accessibility":true,"input_monitoring":true,"display_count":3})"),
      as<PermissionState>("short array", "[true,true,true]",
                          "error: invalid length 3, expected struct PermissionState with 4 elements"),
      as<PermissionState>("no display_count",
                          R"({"screen_recording":true,"accessibility":true,"input_monitoring":true})",
                          "error: missing field `display_count`"),
      as<PermissionState>("null", "null", "error: invalid type: null, expected struct PermissionState"),

      // NegotiatedCodec: all four required; the codec through its enumeration.
      as<NegotiatedCodec>("array", R"(["vp9",1,2,3])",
                          R"({"codec":"vp9","target_width":1,"target_height":2,"target_fps":3})"),
      as<NegotiatedCodec>("codec as a one-key object",
                          R"({"codec":{"av1":null},"target_width":1,"target_height":2,"target_fps":3})",
                          R"({"codec":"av1","target_width":1,"target_height":2,"target_fps":3})"),
      as<NegotiatedCodec>("unknown codec", R"({"codec":"h266","target_width":1,"target_height":2,"target_fps":3})",
                          "error: unknown variant `h266`, expected one of `h264_software`, `h264_hardware`, "
                          "`h265_hardware`, `vp9`, `av1`"),
      as<NegotiatedCodec>("short array", R"(["vp9",1,2])",
                          "error: invalid length 3, expected struct NegotiatedCodec with 4 elements"),
      as<NegotiatedCodec>("no fps", R"({"codec":"vp9","target_width":1,"target_height":2})",
                          "error: missing field `target_fps`"),
      as<NegotiatedCodec>("float width", R"({"codec":"vp9","target_width":1.0,"target_height":2,"target_fps":3})",
                          "error: invalid type: floating point `1.0`, expected u32"),

      // IceServer: only `urls` is required.
      as<IceServer>("urls only", R"({"urls":[]})", R"({"urls":[]})"),
      as<IceServer>("null texts", R"({"urls":["stun:a"],"username":null,"credential":null})", R"({"urls":["stun:a"]})"),
      as<IceServer>("shortest array", R"([["stun:a"]])", R"({"urls":["stun:a"]})"),
      as<IceServer>("empty array", "[]", "error: invalid length 0, expected struct IceServer with 3 elements"),
      as<IceServer>("lone string", R"({"urls":"stun:a"})",
                    "error: invalid type: string \"stun:a\", expected a sequence"),
      as<IceServer>("no urls", R"({"username":"u"})", "error: missing field `urls`"),
      as<IceServer>("numeric credential", R"({"urls":[],"credential":5})",
                    "error: invalid type: integer `5`, expected a string"),
      as<IceServer>("four elements", R"([[],null,null,null])",
                    "error: invalid length 4, expected 3 elements in sequence"),

      // DisplayInfo: all seven required.
      as<DisplayInfo>("array", R"([1,"Display 1",800,600,-1920,0,false])",
                      R"({"id":1,"name":"Display 1","width":800,"height":600,"x":-1920,"y":0,"is_primary":false})"),
      as<DisplayInfo>("six elements", R"([1,"Display 1",800,600,-1920,0])",
                      "error: invalid length 6, expected struct DisplayInfo with 7 elements"),
      as<DisplayInfo>("negative width", R"({"id":1,"name":"n","width":-1,"height":1,"x":0,"y":0,"is_primary":true})",
                      "error: invalid value: integer `-1`, expected u32"),
      as<DisplayInfo>("x beyond i32",
                      R"({"id":1,"name":"n","width":1,"height":1,"x":2147483648,"y":0,"is_primary":true})",
                      "error: invalid value: integer `2147483648`, expected i32"),
      as<DisplayInfo>("no name", R"({"id":1,"width":1,"height":1,"x":0,"y":0,"is_primary":true})",
                      "error: missing field `name`"),
      as<DisplayInfo>("string flag", R"({"id":1,"name":"n","width":1,"height":1,"x":0,"y":0,"is_primary":"true"})",
                      "error: invalid type: string \"true\", expected a boolean"),
      as<DisplayInfo>("id beyond u32",
                      R"({"id":4294967296,"name":"n","width":1,"height":1,"x":0,"y":0,"is_primary":true})",
                      "error: invalid value: integer `4294967296`, expected u32"),

      // RemoteDesktopPerformance: `captured_at` may be left out.
      as<RemoteDesktopPerformance>(
          "shortest array", "[1,2,3,4,5]",
          R"({"capture_total":1,"encode_total":2,"sent_total":3,"dropped_total":4,"queue_depth":5})"),
      as<RemoteDesktopPerformance>(
          "null time",
          R"({"capture_total":1,"encode_total":2,"sent_total":3,"dropped_total":4,"queue_depth":5,"captured_at":null})",
          R"({"capture_total":1,"encode_total":2,"sent_total":3,"dropped_total":4,"queue_depth":5})"),
      as<RemoteDesktopPerformance>(
          "time with an offset", R"([1,2,3,4,5,"2026-12-14 14:13:06+01:00"])",
          R"({"capture_total":1,"encode_total":2,"sent_total":3,"dropped_total":4,"queue_depth":5,)"
          R"("captured_at":"2026-12-14T13:13:06Z"})"),
      as<RemoteDesktopPerformance>("four elements", "[1,2,3,4]",
                                   "error: invalid length 4, expected struct RemoteDesktopPerformance with 6 elements"),
      as<RemoteDesktopPerformance>(
          "queue depth beyond u32",
          R"({"capture_total":1,"encode_total":2,"sent_total":3,"dropped_total":4,"queue_depth":4294967296})",
          "error: invalid value: integer `4294967296`, expected u32"),
      as<RemoteDesktopPerformance>("first missing counter", R"({"queue_depth":1,"dropped_total":1})",
                                   "error: missing field `capture_total`"),
      as<RemoteDesktopPerformance>("time without offset", R"([1,2,3,4,5,"2026-12-14T13:13:06"])",
                                   "error: premature end of input"),

      // RemoteFsEntry: `size_bytes` defaults to 0, `modified_unix_secs` may be left out.
      as<RemoteFsEntry>("name and flag", R"({"name":"d","is_dir":true})",
                        R"({"name":"d","is_dir":true,"size_bytes":0})"),
      as<RemoteFsEntry>("shortest array", R"(["d",true])", R"({"name":"d","is_dir":true,"size_bytes":0})"),
      as<RemoteFsEntry>("three elements", R"(["f",false,7])", R"({"name":"f","is_dir":false,"size_bytes":7})"),
      as<RemoteFsEntry>("one element", R"(["d"])",
                        "error: invalid length 1, expected struct RemoteFsEntry with 4 elements"),
      as<RemoteFsEntry>("null size", R"({"name":"d","is_dir":true,"size_bytes":null})",
                        "error: invalid type: null, expected u64"),
      as<RemoteFsEntry>("null time", R"({"name":"d","is_dir":true,"modified_unix_secs":null})",
                        R"({"name":"d","is_dir":true,"size_bytes":0})"),
      as<RemoteFsEntry>("five elements", R"(["d",true,0,null,1])",
                        "error: invalid length 5, expected 4 elements in sequence"),
      as<RemoteFsEntry>("duplicate name", R"({"name":"a","name":"b","is_dir":true})", "error: duplicate field `name`"),
  });
}

TEST(RemoteDesktopRecords, DefaultCapabilitiesAreLeftOut) {
  expect_golden(CapabilitiesCarrier{"d", {}}, R"({"device_id":"d"})");
  RemoteDesktopCapabilities code_only;
  code_only.diagnostic_code = "macos.console_user_helper_unavailable";
  expect_golden(
      CapabilitiesCarrier{"d", code_only},
      R"({"device_id":"d","capabilities":{"capture_available":false,"input_available":false,)"
      R"("clipboard_available":false,"supported_transports":[],"display_count":0,"permissions_granted":false,)"
      R"("chunked_file_transfer":false,"system_explorer":false,"remote_fs_delete":false,)"
      R"("diagnostic_code":"macos.console_user_helper_unavailable"}})");
  RemoteDesktopCapabilities one_flag;
  one_flag.remote_fs_delete = true;
  EXPECT_EQ(json::to_json_string(CapabilitiesCarrier{"d", one_flag}),
            R"({"device_id":"d","capabilities":{"capture_available":false,"input_available":false,)"
            R"("clipboard_available":false,"supported_transports":[],"display_count":0,"permissions_granted":false,)"
            R"("chunked_file_transfer":false,"system_explorer":false,"remote_fs_delete":true}})");
  EXPECT_TRUE(read<CapabilitiesCarrier>(R"({"device_id":"d"})") == (CapabilitiesCarrier{"d", {}}));
}

TEST(RemoteDesktopRecords, DefaultCapabilitiesReadBackAsDefault) {
  EXPECT_TRUE(read<RemoteDesktopCapabilities>("{}") == RemoteDesktopCapabilities{});
  EXPECT_TRUE(read<RemoteDesktopCapabilities>("[]") == RemoteDesktopCapabilities{});
  auto one = read<RemoteDesktopCapabilities>("[true]");
  EXPECT_TRUE(one.capture_available);
  EXPECT_FALSE(one == RemoteDesktopCapabilities{});
}

}  // namespace
}  // namespace vimo::rtest
