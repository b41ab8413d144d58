// Patch scan records and the patch installation steps.
#include "shared/records/patch.h"

#include <gtest/gtest.h>

#include "tests/shared/records/record_cases.h"

namespace vimo::rtest {
namespace {

TEST(PatchRecords, DefaultSource) { EXPECT_EQ(patching::default_source(), "native"); }

TEST(PatchRecords, WrittenText) {
  PendingPatch full;
  full.patch_id = "macOS Sonoma 14.6-23G80";
  full.title = "macOS Sonoma 14.6";
  full.severity = PatchSeverity::Critical;
  full.status = PatchStatus::Missing;
  full.kb_article_ids = {"HT201222"};
  full.categories = {"security", "os"};
  full.size_bytes = 18446744073709551615ull;
  full.reboot_required = true;
  full.native_update_id = "MSU_UPDATE_23G80";
  full.target_release = "14.6";
  full.patch_type = PatchType::ThirdParty;
  full.app_name = "Firefox";
  full.app_publisher = "Mozilla";
  full.app_current_version = "127.0";
  full.app_available_version = "128.0";
  full.source = "homebrew";
  full.app_key = "firefox";
  full.uninstall_supported = true;
  PatchScanSnapshot scan{"mac-mini",
                         OsFamily::Macos,
                         "14.5",
                         "0.1.0",
                         json::utc_time_from_fields(2026, 12, 14, 13, 13, 6),
                         {full},
                         PatchScanError{"softwareupdate exited with 1", "out", "err"}};
  expect_golden(
      scan, R"({"hostname":"mac-mini","os":"macos","os_version":"14.5","agent_version":"0.1.0",)"
            R"("captured_at":"2026-12-14T13:13:06Z","patches":[{"patch_id":"macOS Sonoma 14.6-23G80",)"
            R"("title":"macOS Sonoma 14.6","severity":"critical","status":"missing","kb_article_ids":["HT201222"],)"
            R"("categories":["security","os"],"size_bytes":18446744073709551615,"reboot_required":true,)"
            R"("native_update_id":"MSU_UPDATE_23G80","target_release":"14.6","patch_type":"third_party",)"
            R"("app_name":"Firefox","app_publisher":"Mozilla","app_current_version":"127.0",)"
            R"("app_available_version":"128.0","source":"homebrew","app_key":"firefox","uninstall_supported":true}],)"
            R"("error":{"message":"softwareupdate exited with 1","stdout":"out","stderr":"err"}})");

  // Absent optional members: `size_bytes` as null, the others left out; no error, no key.
  PendingPatch bare;
  bare.patch_id = "p";
  bare.title = "t";
  bare.severity = PatchSeverity::Unspecified;
  bare.status = PatchStatus::Installed;
  expect_golden(bare,
                R"({"patch_id":"p","title":"t","severity":"unspecified","status":"installed","kb_article_ids":[],)"
                R"("categories":[],"size_bytes":null,"reboot_required":false,"patch_type":"os","source":"native",)"
                R"("uninstall_supported":false})");
  expect_golden(
      PatchScanSnapshot{
          "h", OsFamily::Macos, "14", "0.1.0", json::utc_time_from_fields(2026, 1, 1, 0, 0, 0), {}, std::nullopt},
      R"({"hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0",)"
      R"("captured_at":"2026-01-01T00:00:00Z","patches":[]})");
  expect_golden(PatchScanError{"m", std::nullopt, std::nullopt}, R"({"message":"m"})");
}

const std::string kRequired =
    R"("patch_id":"p","title":"t","severity":"low","status":"failed","kb_article_ids":[],"categories":["c"],"reboot_required":true)";
const std::string kBareWritten =
    R"({"patch_id":"p","title":"t","severity":"low","status":"failed","kb_article_ids":[],"categories":["c"],)"
    R"("size_bytes":null,"reboot_required":true,"patch_type":"os","source":"native","uninstall_supported":false})";
const std::string kHead =
    R"("hostname":"h","os":"macos","os_version":"14","agent_version":"0.1.0","captured_at":"2026-12-14T13:13:06Z")";

TEST(PatchRecords, Reading) {
  run_cases({
      as<PendingPatch>("required members only", "{" + kRequired + "}", kBareWritten),
      as<PendingPatch>(
          "optional members null",
          "{" + kRequired +
              R"(,"size_bytes":null,"native_update_id":null,"target_release":null,"app_name":null,)"
              R"("app_publisher":null,"app_current_version":null,"app_available_version":null,"app_key":null})",
          kBareWritten),
      as<PendingPatch>(
          "array of 17",
          R"(["p","t","low","failed",[],["c"],null,true,null,null,"os",null,null,null,null,"native",null])",
          kBareWritten),
      as<PendingPatch>(
          "array of 18",
          R"(["p","t","low","failed",[],["c"],5,true,"n","r","third_party","a","b","c","d","s","k",true])",
          R"({"patch_id":"p","title":"t","severity":"low","status":"failed","kb_article_ids":[],"categories":["c"],)"
          R"("size_bytes":5,"reboot_required":true,"native_update_id":"n","target_release":"r",)"
          R"("patch_type":"third_party","app_name":"a","app_publisher":"b","app_current_version":"c",)"
          R"("app_available_version":"d","source":"s","app_key":"k","uninstall_supported":true})"),
      as<PendingPatch>("array of 8: the defaults before app_name are taken first",
                       R"(["p","t","low","failed",[],["c"],null,true])",
                       "error: invalid length 11, expected struct PendingPatch with 18 elements"),
      as<PendingPatch>("array of 16: app_key must be there",
                       R"(["p","t","low","failed",[],["c"],null,true,null,null,"os",null,null,null,null,"native"])",
                       "error: invalid length 16, expected struct PendingPatch with 18 elements"),
      as<PendingPatch>("array of 7: size_bytes must be there", R"(["p","t","low","failed",[],["c"],null])",
                       "error: invalid length 7, expected struct PendingPatch with 18 elements"),
      as<PendingPatch>(
          "array of 19",
          R"(["p","t","low","failed",[],["c"],null,true,null,null,"os",null,null,null,null,"native",null,false,1])",
          "error: invalid length 19, expected 18 elements in sequence"),
      as<PendingPatch>("source null", "{" + kRequired + R"(,"source":null})",
                       "error: invalid type: null, expected a string"),
      as<PendingPatch>("patch_type null", "{" + kRequired + R"(,"patch_type":null})",
                       "error: invalid type: null, expected string or map"),
      as<PendingPatch>("uninstall_supported null", "{" + kRequired + R"(,"uninstall_supported":null})",
                       "error: invalid type: null, expected a boolean"),
      as<PendingPatch>(
          "no reboot_required",
          R"({"patch_id":"p","title":"t","severity":"low","status":"failed","kb_article_ids":[],"categories":[]})",
          "error: missing field `reboot_required`"),
      as<PendingPatch>(
          "no categories",
          R"({"patch_id":"p","title":"t","severity":"low","status":"failed","kb_article_ids":[],"reboot_required":false})",
          "error: missing field `categories`"),
      as<PendingPatch>("app_name twice, first null", "{" + kRequired + R"(,"app_name":null,"app_name":"a"})",
                       "error: duplicate field `app_name`"),
      as<PendingPatch>(
          "Critical with a capital", R"({"patch_id":"p","title":"t","severity":"Critical"})",
          "error: unknown variant `Critical`, expected one of `critical`, `high`, `medium`, `low`, `unspecified`"),
      as<PendingPatch>("third-party with a hyphen", "{" + kRequired + R"(,"patch_type":"third-party"})",
                       "error: unknown variant `third-party`, expected `os` or `third_party`"),
      as<PendingPatch>("negative size", "{" + kRequired + R"(,"size_bytes":-1})",
                       "error: invalid value: integer `-1`, expected u64"),
      as<PendingPatch>("fractional size", "{" + kRequired + R"(,"size_bytes":1.5})",
                       "error: invalid type: floating point `1.5`, expected u64"),
      as<PendingPatch>("size beyond u64", "{" + kRequired + R"(,"size_bytes":18446744073709551616})",
                       "error: invalid type: floating point `1.8446744073709552e+19`, expected u64"),
      as<PendingPatch>("Patch_Id in other case", R"({"Patch_Id":"p","title":"t"})", "error: missing field `patch_id`"),

      as<PatchScanError>("message only", R"({"message":"m","stdout":null})", R"({"message":"m"})"),
      as<PatchScanError>("shortest array", R"(["m"])", R"({"message":"m"})"),
      as<PatchScanError>("empty array", "[]",
                         "error: invalid length 0, expected struct PatchScanError with 3 elements"),
      as<PatchScanError>("no message", R"({"stderr":"e"})", "error: missing field `message`"),

      as<PatchScanSnapshot>("no error", "{" + kHead + R"(,"patches":[]})", "{" + kHead + R"(,"patches":[]})"),
      as<PatchScanSnapshot>("error null", "{" + kHead + R"(,"patches":[],"error":null})",
                            "{" + kHead + R"(,"patches":[]})"),
      as<PatchScanSnapshot>("error twice, first null",
                            "{" + kHead + R"(,"patches":[],"error":null,"error":{"message":"m"}})",
                            "error: duplicate field `error`"),
      as<PatchScanSnapshot>("shortest array", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z",[]])",
                            "{" + kHead + R"(,"patches":[]})"),
      as<PatchScanSnapshot>("array of five", R"(["h","macos","14","0.1.0","2026-12-14T13:13:06Z"])",
                            "error: invalid length 5, expected struct PatchScanSnapshot with 7 elements"),
      as<PatchScanSnapshot>("no patches", "{" + kHead + "}", "error: missing field `patches`"),
      as<PatchScanSnapshot>("bad patch fails the scan", "{" + kHead + R"(,"patches":[{"patch_id":"p"}]})",
                            "error: missing field `title`"),
      as<PatchScanSnapshot>("not a record", R"("scan")",
                            "error: invalid type: string \"scan\", expected struct PatchScanSnapshot"),
  });
}

}  // namespace
}  // namespace vimo::rtest
