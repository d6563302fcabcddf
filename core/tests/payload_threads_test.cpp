// One source, several threads: a producer queueing while a consumer polls,
// header probes alongside, materialisation racing the first pull, and a
// producer that poisons the source mid-way. Nothing waits on anything but
// the threads themselves: a Pending poll yields and polls again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "payload_corpus.hpp"

namespace qx {
namespace {

using namespace payload_test;

void produce(TestProducer& producer, ByteView wire, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t n = std::min<std::size_t>(rng() % 3000, wire.size() - at);
    producer.push(SharedBytes::copy_of(wire.subspan(at, n)));
    at += n;
    if (rng() % 4 == 0) std::this_thread::yield();
  }
  producer.finish();
}

Drain consume(PayloadStream& stream) {
  Drain drain(stream.chunk_size());
  while (!drain.poll_ready(stream)) std::this_thread::yield();
  return drain;
}

TEST(PayloadStreamThreads, ProducerAndConsumer) {
  const std::vector<Item> corpus = small_corpus();
  for (const Item& item : corpus) {
    for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
      for (std::uint64_t chunk_size : {7u, 4096u}) {
        SCOPED_TRACE(item.name + (mode == StreamMode::Raw ? ", raw, " : ", inner, ") + std::to_string(chunk_size));
        TestProducer producer;
        PayloadStream stream(producer.payload(), chunk_size, mode);
        std::thread producing(produce, std::ref(producer), ByteView(item.wire), static_cast<std::uint32_t>(chunk_size));
        Drain drain = consume(stream);
        producing.join();
        ASSERT_FALSE(drain.error) << drain.error->display();
        const ByteView expected = mode == StreamMode::Raw ? ByteView(item.wire) : ByteView(item.inner);
        EXPECT_TRUE(std::ranges::equal(drain.bytes.view(), expected));
      }
    }
  }
}

// Probes see the queue as the producer leaves it: Pending until the header
// is there, then always the same answer.
TEST(PayloadStreamThreads, HeaderProbesWhileProducing) {
  const std::vector<Item> corpus = small_corpus();
  for (const Item& item : corpus) {
    SCOPED_TRACE(item.name);
    auto header = read_container_header(item.wire);
    ASSERT_TRUE(header.has_value());
    const ContainerInfo expected{header->version(), header->payload_offset(), header->compression(),
                                 header->type_code()};
    TestProducer producer;
    std::vector<std::thread> probes;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 3; ++t) {
      probes.emplace_back([&] {
        PayloadHeaderFuture future = producer.payload().header();
        for (;;) {
          HeaderPoll poll = future.poll();
          if (!poll) {
            std::this_thread::yield();
            continue;
          }
          if (!*poll || **poll != expected) ++wrong;
          return;
        }
      });
    }
    produce(producer, item.wire, 5);
    for (auto& t : probes) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// A consumer takes chunks while probes copy them: the probes may read body
// bytes once the header is gone, but never anything torn.
TEST(PayloadStreamThreads, ProbesBesideAConsumer) {
  const Item item = small_corpus()[1];
  for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
    TestProducer producer;
    PayloadStream stream(producer.payload(), 100, mode);
    std::atomic<bool> stop{false};
    std::thread probe([&] {
      while (!stop.load()) (void)producer.payload().header().poll();
    });
    std::thread producing(produce, std::ref(producer), ByteView(item.wire), 9u);
    Drain drain = consume(stream);
    producing.join();
    stop = true;
    probe.join();
    ASSERT_FALSE(drain.error) << drain.error->display();
    EXPECT_TRUE(std::ranges::equal(drain.bytes.view(), mode == StreamMode::Raw ? ByteView(item.wire) : ByteView(item.inner)));
  }
}

// Materialising a payload and a stream's first pull race for one finished
// source: exactly one of them gets it.
TEST(PayloadStreamThreads, MaterializeRacesTheFirstPull) {
  const Bytes wire = small_corpus()[0].wire;
  int materialized = 0, streamed = 0;
  for (int round = 0; round < 300; ++round) {
    TestProducer producer;
    producer.push(SharedBytes::copy_of(ByteView(wire).first(2)));
    producer.push(SharedBytes::copy_of(ByteView(wire).subspan(2)));
    producer.finish();
    Payload payload = producer.payload();
    PayloadStream stream(producer.payload(), 64, round % 2 == 0 ? StreamMode::Raw : StreamMode::Inner);
    std::barrier start(2);
    StreamPoll first;
    std::thread pulling([&] {
      start.arrive_and_wait();
      first = stream.poll_next();
    });
    start.arrive_and_wait();
    payload.materialize();
    pulling.join();
    const bool got_it = !payload.is_streaming();
    const bool pulled = std::holds_alternative<Bytes>(first);
    ASSERT_NE(got_it, pulled) << "round " << round;
    if (got_it) {
      ++materialized;
      ASSERT_EQ(std::get<PayloadError>(first), PayloadError::already_consumed());
    } else {
      ++streamed;
    }
  }
  // Not a requirement, only a sign that the race was run both ways.
  RecordProperty("materialized", materialized);
  RecordProperty("streamed", streamed);
}

// The producer poisons the source while a consumer polls and probes look:
// the consumer ends with an error, the probes report the poison, nothing
// else happens.
TEST(PayloadStreamThreads, PoisonWhileStreaming) {
  const Item item = small_corpus()[3];
  for (StreamMode mode : {StreamMode::Raw, StreamMode::Inner}) {
    TestProducer producer;
    PayloadStream stream(producer.payload(), 16, mode);
    std::thread producing([&] {
      producer.push(SharedBytes::copy_of(ByteView(item.wire).first(item.wire.size() / 2)));
      std::this_thread::yield();
      producer.poison();
    });
    std::thread probe([&] {
      PayloadHeaderFuture future = producer.payload().header();
      for (;;) {
        HeaderPoll poll = future.poll();
        if (poll && !*poll && poll->error().message() == "payload state mutex poisoned") return;
        std::this_thread::yield();
      }
    });
    Drain drain = consume(stream);
    producing.join();
    probe.join();
    EXPECT_EQ(show(drain.error), "payload stream ended before completion");
  }
}

}  // namespace
}  // namespace qx
