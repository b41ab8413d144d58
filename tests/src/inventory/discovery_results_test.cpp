// The result chunks of a discovery: at most 100 observations each, halved until they fit, numbered
// from the run's counter.
#include "src/inventory/discovery_results.h"

#include <gtest/gtest.h>

#include "shared/messages/agent_message.h"

namespace vimo::inventory {
namespace {

NetworkDiscoveryObservation observation(int i, std::size_t name_bytes = 0) {
  NetworkDiscoveryObservation o;
  o.ip_address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  if (name_bytes > 0) o.hostname = std::string(name_bytes, 'h');
  o.responsive_tcp_ports = {22};
  o.observed_at = json::utc_time_from_fields(2026, 12, 16, 9, 0, 0);
  return o;
}

DiscoveryJobIdentity job() { return DiscoveryJobIdentity{"job-1", 2, SecretString("lease-xyz")}; }

struct Sent {
  std::vector<agent::NetworkDiscoveryResult> messages;
  std::uint64_t sequence_after = 0;
};

Task<void> send_all(ResultBatch& batch, std::uint32_t max_bytes, std::uint64_t& sequence, AgentSender& tx) {
  co_await send_discovery_results(job(), max_bytes, batch, sequence, tx);
}

Sent run(ResultBatch batch, std::uint32_t max_bytes, std::uint64_t start = 5) {
  auto runtime = Runtime::create().value();
  auto [tx, rx] = make_agent_queue(1024);
  std::uint64_t sequence = start;
  runtime->block_on(send_all(batch, max_bytes, sequence, tx));
  Sent sent;
  sent.sequence_after = sequence;
  while (auto m = rx.try_receive()) sent.messages.push_back(std::get<agent::NetworkDiscoveryResult>(std::move(*m)));
  return sent;
}

std::size_t encoded_size(const agent::NetworkDiscoveryResult& m) {
  AgentMessage message = m;
  return agent_message_to_string(message).size();
}

ResultBatch batch(int count, bool final, std::size_t name_bytes = 0) {
  ResultBatch b;
  for (int i = 0; i < count; ++i) b.observations.push_back(observation(i, name_bytes));
  b.final = final;
  if (final) b.errors.push_back(NetworkDiscoveryTargetError{"10.0.0.1", "timeout", "no answer"});
  return b;
}

TEST(DiscoveryResults, ChunksOfAHundredNumberedInOrder) {
  const Sent sent = run(batch(250, true), 4'194'304);
  ASSERT_EQ(sent.messages.size(), 3u);
  const std::size_t sizes[] = {100, 100, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = sent.messages[i];
    EXPECT_EQ(m.observations.size(), sizes[i]);
    EXPECT_EQ(m.sequence, 5 + i);
    EXPECT_EQ(m.protocol_version, 1u);
    EXPECT_EQ(m.job_id, "job-1");
    EXPECT_EQ(m.attempt, 2u);
    EXPECT_EQ(m.lease_token.view(), "lease-xyz");
    EXPECT_EQ(m.final_chunk, i == 2);
    EXPECT_EQ(m.errors.size(), i == 2 ? 1u : 0u);
  }
  EXPECT_EQ(sent.messages[2].observations.front().ip_address, "10.0.0.200");
  EXPECT_EQ(sent.sequence_after, 8u);

  const Sent interim = run(batch(100, false), 4'194'304);
  ASSERT_EQ(interim.messages.size(), 1u);
  EXPECT_FALSE(interim.messages[0].final_chunk);
}

TEST(DiscoveryResults, AChunkThatDoesNotFitIsHalved) {
  // 150 observations of about 400 bytes: 100 of them do not fit in 30,000 bytes, 50 do.
  const Sent sent = run(batch(150, true, 400), 30'000);
  ASSERT_EQ(sent.messages.size(), 3u);
  EXPECT_EQ(sent.messages[0].observations.size(), 50u);
  EXPECT_EQ(sent.messages[0].observations.front().ip_address, "10.0.0.0");
  EXPECT_FALSE(sent.messages[0].final_chunk);
  EXPECT_TRUE(sent.messages[0].errors.empty());
  // The next chunk starts with the 51st observation.
  EXPECT_EQ(sent.messages[1].observations.front().ip_address, "10.0.0.50");
  EXPECT_EQ(sent.messages[1].observations.size(), 50u);
  EXPECT_EQ(sent.messages[2].observations.size(), 50u);
  EXPECT_TRUE(sent.messages[2].final_chunk);
  EXPECT_EQ(sent.messages[2].errors.size(), 1u);
  for (const auto& m : sent.messages) EXPECT_LE(encoded_size(m), 30'000u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent.messages[i].sequence, 5 + i);
}

TEST(DiscoveryResults, AHalfThatStillDoesNotFitIsHalvedAgain) {
  // 100 observations of about 1,000 bytes in 20,000 bytes: 50 and 25 are too large, 12 fit.
  const Sent sent = run(batch(100, false, 1'000), 20'000);
  ASSERT_FALSE(sent.messages.empty());
  EXPECT_EQ(sent.messages[0].observations.size(), 12u);
  std::size_t total = 0;
  for (const auto& m : sent.messages) {
    EXPECT_LE(encoded_size(m), 20'000u);
    total += m.observations.size();
  }
  EXPECT_EQ(total, 100u);  // nothing lost
}

TEST(DiscoveryResults, OneObservationTooLargeAloneIsDroppedAndTakesNoNumber) {
  ResultBatch b;
  b.observations.push_back(observation(0, 5'000));
  b.observations.push_back(observation(1));
  b.final = true;
  const Sent sent = run(std::move(b), 2'000);
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_EQ(sent.messages[0].observations.size(), 1u);
  EXPECT_EQ(sent.messages[0].observations[0].ip_address, "10.0.0.1");
  EXPECT_EQ(sent.messages[0].sequence, 5u);
  EXPECT_TRUE(sent.messages[0].final_chunk);
}

TEST(DiscoveryResults, ErrorsOfALastChunkThatWasDroppedStillGo) {
  ResultBatch b;
  b.observations.push_back(observation(0, 5'000));
  b.errors.push_back(NetworkDiscoveryTargetError{"10.0.0.9", "refused", "connection refused"});
  b.final = true;
  const Sent sent = run(std::move(b), 2'000);
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_TRUE(sent.messages[0].observations.empty());
  EXPECT_EQ(sent.messages[0].errors.size(), 1u);
  EXPECT_TRUE(sent.messages[0].final_chunk);
  EXPECT_EQ(sent.messages[0].sequence, 5u);
}

TEST(DiscoveryResults, TheBoundIsInclusive) {
  agent::NetworkDiscoveryResult probe;
  probe.protocol_version = 1;
  probe.job_id = "job-1";
  probe.attempt = 2;
  probe.lease_token = SecretString("lease-xyz");
  probe.sequence = 5;
  for (int i = 0; i < 3; ++i) probe.observations.push_back(observation(i));
  const auto exact = static_cast<std::uint32_t>(encoded_size(probe));
  EXPECT_EQ(run(batch(3, false), exact).messages.size(), 1u);
  EXPECT_EQ(run(batch(3, false), exact).messages[0].observations.size(), 3u);
  EXPECT_EQ(run(batch(3, false), exact - 1).messages[0].observations.size(), 1u);
}

TEST(DiscoveryResults, ErrorsAloneGoInOneFinalMessage) {
  ResultBatch b;
  b.errors.push_back(NetworkDiscoveryTargetError{std::nullopt, "x", "y"});
  b.final = true;
  const Sent sent = run(std::move(b), 4'096);
  ASSERT_EQ(sent.messages.size(), 1u);
  EXPECT_TRUE(sent.messages[0].observations.empty());
  EXPECT_TRUE(sent.messages[0].final_chunk);
  EXPECT_EQ(sent.messages[0].errors.size(), 1u);
  EXPECT_EQ(sent.sequence_after, 6u);
  EXPECT_TRUE(run(ResultBatch{}, 4'096).messages.empty());
}

TEST(DiscoveryResults, AClosedQueueStillTakesTheNumbers) {
  auto runtime = Runtime::create().value();
  auto [tx, rx] = make_agent_queue(4);
  rx.reset();
  ResultBatch b = batch(150, true);
  std::uint64_t sequence = 0;
  runtime->block_on(send_all(b, 4'194'304, sequence, tx));
  EXPECT_EQ(sequence, 2u);
}

}  // namespace
}  // namespace vimo::inventory
