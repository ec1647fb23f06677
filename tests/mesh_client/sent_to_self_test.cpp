// The record of a client's notes to self: a frame is its own only when every mark of it matches.
#include "mesh_client/sent_to_self.hpp"

#include <gtest/gtest.h>

namespace {

mesh::Gram note(std::uint64_t id, std::uint64_t ms) {
  mesh::Gram gram;
  gram.set_kind(mesh::GramKind::DirectMessage);
  gram.set_gram_id(id);
  gram.set_sender(std::string(32, '\x02'));
  gram.set_receiver(std::string(32, '\x02'));
  gram.set_timestamp_ms(ms);
  gram.mutable_payload()->set_value("note");
  gram.set_crc("checksum");
  return gram;
}

TEST(SentToSelf, KnowsOnlyTheFramesItRecorded) {
  mesh_client::SentToSelf sent;
  sent.record(note(5, 1000));
  EXPECT_TRUE(sent.sent_here(note(5, 1000)));
  // Another device's frame under the same gram id differs in its time or its payload.
  EXPECT_FALSE(sent.sent_here(note(5, 1001)));
  mesh::Gram other_text = note(5, 1000);
  other_text.set_crc("another checksum");
  EXPECT_FALSE(sent.sent_here(other_text));
  EXPECT_FALSE(sent.sent_here(note(6, 1000)));
}

TEST(SentToSelf, ForgetsTheOldestBeyondItsBound) {
  mesh_client::SentToSelf sent(2);
  sent.record(note(1, 1000));
  sent.record(note(2, 1000));
  sent.record(note(2, 1000));  // a repeat takes no second place
  sent.record(note(3, 1000));
  EXPECT_FALSE(sent.sent_here(note(1, 1000)));
  EXPECT_TRUE(sent.sent_here(note(2, 1000)));
  EXPECT_TRUE(sent.sent_here(note(3, 1000)));
}

}  // namespace
