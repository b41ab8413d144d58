#include "src/logging/logbuf.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/zip_writer.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace vimo {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono;

LogTime at_ns(std::int64_t ns) { return LogTime(nanoseconds(ns)); }

// A clock that advances one nanosecond per reading.
struct TickingClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000'000);
  LogBuffer::Clock fn() const {
    return [n = now] { return at_ns((*n)++); };
  }
};

TEST(LogRing, GrowthKeepsArrivalOrderAcrossTheWrap) {
  // Capacity 4, head at 3 with 4 entries (3,0,1,2): after growth the order is the same.
  for (std::size_t head = 0; head < 4; ++head) {
    LogRing ring;
    log_buffer_grow(ring);
    ASSERT_EQ(ring.capacity, 4u);
    ring.head = head;
    for (std::size_t i = 0; i < 4; ++i) ring.at(i).text = std::to_string(i);
    ring.len = 4;
    log_buffer_grow(ring);
    EXPECT_EQ(ring.capacity, 8u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ring.at(i).text, std::to_string(i)) << "head " << head;
  }
  // A longer tail than head part: head 1 of 8 entries.
  LogRing ring;
  while (ring.capacity < 8) log_buffer_grow(ring);
  ring.head = 1;
  for (std::size_t i = 0; i < 8; ++i) ring.at(i).text = std::to_string(i);
  ring.len = 8;
  log_buffer_grow(ring);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(ring.at(i).text, std::to_string(i));
}

TEST(LogBuffer, KeepsTheNewest4000InArrivalOrder) {
  TickingClock clock;
  LogBuffer buffer(clock.fn());
  for (int i = 1; i <= 4001; ++i) buffer.append("line " + std::to_string(i) + "\n");
  auto lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_THAT(lines.front(), ::testing::EndsWith(" line 2"));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" line 4001"));
}

// The buffer holds a bounded number of bytes too: long lines push out the oldest ones, and one
// line longer than the whole limit keeps its beginning (cut at a character).
TEST(LogBuffer, KeepsWithinItsByteLimit) {
  TickingClock clock;
  LogBuffer buffer(clock.fn(), 4000, 100);
  for (int i = 0; i < 10; ++i) buffer.append(std::string(30, static_cast<char>('a' + i)) + "\n");
  auto lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines.front(), ::testing::EndsWith(std::string(30, 'h')));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(std::string(30, 'j')));
  buffer.append(std::string(99, 'z') + "\xC3\xA9\n");
  lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" " + std::string(99, 'z')));
}

TEST(LogBuffer, SplitsLinesAndReplacesInvalidBytes) {
  struct Case {
    std::string bytes;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"\n\n", {}},
      {"one\ntwo", {"one", "two"}},
      {"cr\r", {"cr\r"}},
      {"bad \xff\xfe end", {"bad \xEF\xBF\xBD\xEF\xBF\xBD end"}},
      {"cut \xe2\x82", {"cut \xEF\xBF\xBD"}},
      {"ok \xe2\x82\xac", {"ok \xe2\x82\xac"}},
      {"surrogate \xed\xa0\x80.", {"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD."}},
      {"overlong \xc0\xaf.", {"overlong \xEF\xBF\xBD\xEF\xBF\xBD."}},
      {"cut4 \xf0\x9f\x98.", {"cut4 \xEF\xBF\xBD."}},
  };
  for (const auto& c : cases) {
    LogBuffer buffer([] { return at_ns(0); });
    buffer.append(c.bytes);
    std::vector<std::string> expected;
    for (const auto& t : c.texts) expected.push_back("1970-01-01T00:00:00+00:00 " + t);
    EXPECT_EQ(buffer.snapshot(), expected) << c.bytes;
  }
}

TEST(LogBuffer, SnapshotSinceIsStrictlyLater) {
  TickingClock clock;
  LogBuffer buffer(clock.fn());
  buffer.append("a\nb\nc\n");  // stamped 1 s, 1 s + 1 ns, 1 s + 2 ns
  EXPECT_EQ(buffer.snapshot().size(), 3u);
  EXPECT_THAT(buffer.snapshot(at_ns(1'000'000'001)), ElementsAre("1970-01-01T00:00:01.000000002+00:00 c"));
  EXPECT_TRUE(buffer.snapshot(at_ns(1'000'000'002)).empty());
}

TEST(LogBuffer, Rfc3339UsesTheShortestExactFraction) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'797'255'000'000'000'000, "2026-12-14T13:30:00+00:00"},
      {1'500'000'000, "1970-01-01T00:00:01.500+00:00"},
      {1'000'001'000, "1970-01-01T00:00:01.000001+00:00"},
      {1'000'000'001, "1970-01-01T00:00:01.000000001+00:00"},
      {1'120'000'000, "1970-01-01T00:00:01.120+00:00"},
  };
  for (auto [ns, text] : cases) EXPECT_EQ(rfc3339_time(at_ns(ns)), text);
}

// ---- the bundle ----

struct ZipEntry {
  std::string name;
  int method;
  std::string date_time;
  std::string data;
};

// Reads the archive back with Python's zipfile and checks it with unzip -t.
std::vector<ZipEntry> read_archive(const testing::TempDir& dir, const std::string& archive) {
  auto path = dir / "bundle.zip";
  testing::write_file(path, archive);
  auto unzip = testing::run_process({"/usr/bin/unzip", "-t", path.string()});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  auto py = testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "for i in z.infolist():\n"
       "    d = z.read(i)\n"
       "    print(i.filename, i.compress_type, '%d-%d-%d-%d-%d-%d' % i.date_time, len(d), d.hex())\n",
       path.string()});
  EXPECT_EQ(py.status, 0) << py.err;
  std::vector<ZipEntry> entries;
  std::istringstream in(py.out);
  std::string name, date, hex;
  int method;
  size_t len;
  while (in >> name >> method >> date >> len) {
    hex.clear();
    if (len > 0) in >> hex;
    std::string data;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    entries.push_back({name, method, date, data});
  }
  return entries;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(LogBundle, HoldsTheLinesTheLogsAndTheirCopies) {
  testing::TempDir dir;
  auto var = dir / "var";
  auto tmp = dir / "tmp";
  std::filesystem::create_directories(var);
  std::filesystem::create_directories(tmp);
  testing::write_file(var / "vimo-agent.log", "service log\n");
  testing::write_file(var / "vimo-agent.log.20261214T133000Z-0123.zst", std::string("zst bytes\x00\x01", 11));
  testing::write_file(var / "vimo-agent.log.20261201T000000Z-4567.zst", "older");
  testing::write_file(var / "vimo-agent.err", "err\n");
  testing::write_file(tmp / "vimo-helper.log", "helper\n");
  // Not collected: a copy of another log in this directory, a name without ".zst", a link.
  testing::write_file(var / "vimo-helper.log.20261214T133000Z-89ab.zst", "foreign");
  testing::write_file(var / "vimo-agent.log.old", "old");
  std::filesystem::create_symlink(var / "vimo-agent.err", var / "vimo-agent.log.20261215T000000Z-link.zst");

  LogBundleOptions o;
  o.base_files = {var / "vimo-agent.log", tmp / "vimo-helper.log", var / "vimo-agent.err"};
  auto archive = build_log_bundle({"first line", "second line"}, o);
  ASSERT_TRUE(archive.ok()) << archive.error().chain_text();
  auto entries = read_archive(dir, *archive);
  EXPECT_THAT(names(entries),
              ElementsAre("agent-buffer.log", "vimo-helper.log", "vimo-agent.err", "vimo-agent.log",
                          "vimo-agent.log.20261201T000000Z-4567.zst", "vimo-agent.log.20261214T133000Z-0123.zst"));
  for (const auto& e : entries) {
    EXPECT_EQ(e.date_time, "1980-1-1-0-0-0") << e.name;
    EXPECT_EQ(e.method, e.name.ends_with(".zst") ? 0 : 8) << e.name;
  }
  EXPECT_EQ(entries[0].data, "first line\nsecond line");
  EXPECT_EQ(entries[3].data, "service log\n");
  EXPECT_EQ(entries[5].data, std::string("zst bytes\x00\x01", 11));
}

TEST(LogBundle, InputCapBoundary) {
  testing::TempDir dir;
  const std::uint64_t cap = 1000;
  struct Case {
    std::vector<std::string> lines;
    std::size_t file_size;
    bool included;
  };
  const Case cases[] = {
      {{}, cap, true},
      {{}, cap + 1, false},
      {{"0123456789"}, cap - 10, true},
      {{"0123456789"}, cap - 9, false},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "a.log", std::string(c.file_size, 'x'));
    LogBundleOptions o;
    o.base_files = {dir / "a.log"};
    o.input_cap_bytes = cap;
    auto archive = build_log_bundle(c.lines, o);
    ASSERT_TRUE(archive.ok());
    auto entries = read_archive(dir, *archive);
    if (c.included) {
      EXPECT_THAT(names(entries), ElementsAre("agent-buffer.log", "a.log")) << c.file_size;
      EXPECT_EQ(entries[1].data.size(), c.file_size);
    } else {
      EXPECT_THAT(names(entries), ElementsAre("agent-buffer.log", "bundle-truncated.txt")) << c.file_size;
      EXPECT_EQ(entries[1].data, "Skipped files beyond 1000 input bytes:\na.log\n");
    }
  }
}

TEST(LogBundle, ALargeLeftOutFileDoesNotKeepALaterSmallOneOut) {
  testing::TempDir dir;
  testing::write_file(dir / "a.log", std::string(600, 'a'));
  testing::write_file(dir / "b.log", std::string(600, 'b'));
  testing::write_file(dir / "c.log", std::string(300, 'c'));
  LogBundleOptions o;
  o.base_files = {dir / "a.log", dir / "b.log", dir / "c.log"};
  o.input_cap_bytes = 1000;
  auto archive = build_log_bundle({}, o);
  ASSERT_TRUE(archive.ok());
  auto entries = read_archive(dir, *archive);
  EXPECT_THAT(names(entries), ElementsAre("agent-buffer.log", "a.log", "c.log", "bundle-truncated.txt"));
  EXPECT_EQ(entries[3].data, "Skipped files beyond 1000 input bytes:\nb.log\n");
}

TEST(LogBundle, DefaultCapAndNoFilesPresent) {
  testing::TempDir dir;
  LogBundleOptions o;
  o.base_files = {dir / "none.log", dir / "link.log"};
  std::filesystem::create_symlink("/etc/hostname", dir / "link.log");  // never followed
  auto archive = build_log_bundle({}, o);
  ASSERT_TRUE(archive.ok());
  auto entries = read_archive(dir, *archive);
  EXPECT_THAT(names(entries), ElementsAre("agent-buffer.log"));
  EXPECT_EQ(entries[0].data, "");
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[0].date_time, "1980-1-1-0-0-0");
  EXPECT_EQ(kLogBundleInputCapBytes, 25'165'824u);
}

TEST(LogBundle, Base64OfTheArchive) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
  testing::TempDir dir;
  LogBundleOptions o;
  o.base_files = {};
  auto archive = build_log_bundle({"x"}, o);
  auto encoded = encode_log_bundle({"x"}, o);
  ASSERT_TRUE(archive.ok() && encoded.ok());
  EXPECT_EQ(*encoded, base64_encode(*archive));
}

TEST(ZipWriter, EntryWritesInTheWrongStateFail) {
  auto zip = ZipWriter::create();
  ASSERT_TRUE(zip.ok());
  auto no_entry = zip_entry_write(*zip, "x");
  ASSERT_FALSE(no_entry.ok());
  EXPECT_EQ(no_entry.error().chain_text(), "No file has been started");
  ASSERT_TRUE(zip->start_entry("a", ZipMethod::Store).ok());
  ASSERT_TRUE(zip_entry_write(*zip, "abc").ok());
  ASSERT_TRUE(zip->finish().ok());
  auto closed = zip_entry_write(*zip, "x");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().chain_text(), "write(): ZipWriter was already closed");
}

TEST(ZipWriter, AnEntryNamedTwiceKeepsTheLaterOne) {
  auto zip = ZipWriter::create();
  ASSERT_TRUE(zip.ok());
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(zip->start_entry("same.log", ZipMethod::Deflate).ok());
    ASSERT_TRUE(zip_entry_write(*zip, text).ok());
  }
  auto archive = zip->finish();
  ASSERT_TRUE(archive.ok()) << archive.error().chain_text();
  testing::TempDir dir;
  auto entries = read_archive(dir, *archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "second");
}

}  // namespace
}  // namespace vimo
