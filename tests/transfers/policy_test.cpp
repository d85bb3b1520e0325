// What the transfers decide without a server: how a large file is split
// between channels, how many channels a link asks for, and how many copies
// wait for a channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sessions/transfer_parts.hpp"
#include "sessions/transfer_pool.hpp"
#include "sessions/transfer_tuning.hpp"

namespace {
using namespace vantorel::sessions;
using namespace vantorel::sessions::transfer;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// Parts of 8 bytes at most and 2 at least, for sequences short enough to read.
TransferTuning small_parts() {
  TransferTuning t;
  t.part = 8;
  t.min_part = 2;
  return t;
}

// Parts of 4,000 bytes at most and 1,000 at least, for files of 100,000.
TransferTuning kilobyte_parts() {
  TransferTuning t;
  t.part = 4000;
  t.min_part = 1000;
  return t;
}

std::vector<Part> take_all(Parts& parts) {
  std::vector<Part> out;
  while (!parts.all_taken() && out.size() < 1000) out.push_back(parts.take());
  return out;
}

TEST(SplitPolicy, PartsShrinkTowardsTheEndAndNoScrapIsLeft) {
  struct Case {
    std::uint64_t size;
    int writers;
    std::vector<std::uint64_t> lengths;
  };
  // clang-format off
  const Case cases[] = {
      {16,  2,  {8, 4, 2, 2}},
      {17,  2,  {8, 4, 2, 3}},         // a last byte joins the part before it
      {19,  2,  {8, 5, 3, 3}},
      {16,  10, {2, 2, 2, 2, 2, 2, 2, 2}},
      {3,   2,  {3}},                   // less than two parts' minimum: one part
      {40,  3,  {8, 8, 8, 5, 3, 2, 2, 2, 2}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.writers << " writers");
    Parts parts(c.size, c.writers, small_parts(), t0);
    const std::vector<Part> taken = take_all(parts);
    std::vector<std::uint64_t> lengths;
    std::uint64_t offset = 0;
    for (const Part& p : taken) {
      EXPECT_EQ(p.offset, offset) << "a gap or an overlap";
      EXPECT_EQ(p.last, &p == &taken.back());
      offset += p.length;
      lengths.push_back(p.length);
    }
    EXPECT_EQ(offset, c.size);
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(SplitPolicy, PartsOfLargeFilesStayWithinTheirBounds) {
  const TransferTuning tuning;
  for (std::uint64_t size : {2 * tuning.part, 2 * tuning.part + 1, 7 * tuning.part + 12345, std::uint64_t{300} << 20})
    for (int writers : {2, 3, 6, 10}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << writers << " writers");
      Parts parts(size, writers, tuning, t0);
      const std::vector<Part> taken = take_all(parts);
      std::uint64_t offset = 0;
      for (const Part& p : taken) {
        EXPECT_EQ(p.offset, offset);
        // The last part takes in what would be too little for another one.
        EXPECT_LT(p.length, p.last ? tuning.part + tuning.min_part : tuning.part + 1);
        EXPECT_GE(p.length, tuning.min_part);
        offset += p.length;
      }
      EXPECT_EQ(offset, size);
      ASSERT_FALSE(taken.empty());
      EXPECT_TRUE(taken.back().last);
    }
}

TEST(SplitPolicy, OnlyFilesOfTwoPartsAreSplit) {
  const TransferTuning tuning;
  EXPECT_FALSE(splits(0, tuning));
  EXPECT_FALSE(splits(2 * tuning.part - 1, tuning));
  EXPECT_TRUE(splits(2 * tuning.part, tuning));
}

TEST(SplitPolicy, WritersFollowTheRoundTrip) {
  struct Case {
    Clock::duration round_trip;
    int max_channels;
    int writers;
  };
  // clang-format off
  const Case cases[] = {
      {0ms,    10, 1},
      {2ms,    10, 1},
      {5999us, 10, 1},
      {6ms,    10, 2},
      {20ms,   10, 6},
      {30ms,   10, 10},
      {1s,     10, 10},
      {20ms,   4,  4},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.round_trip).count()) + " us");
    TransferTuning tuning;
    tuning.max_channels = c.max_channels;
    EXPECT_EQ(writers_for(c.round_trip, tuning), c.writers);
  }
}

// 100,000 bytes copied by writers whose rate is sampled from t0; another
// writer is wanted while more is left than the present ones copy during a
// channel's set-up, plus another min_part.
TEST(SplitPolicy, AnotherWriterIsWantedWhileItWouldFindWork) {
  const TransferTuning tuning = kilobyte_parts();
  struct Case {
    const char* name;
    int max_writers;
    int joined;            // writers beside the first
    std::uint64_t copied;  // by t0 + 1 s
    Clock::duration setup;
    bool failed;
    bool all_taken;
    bool wanted;
  };
  // clang-format off
  const Case cases[] = {
      {"no rate known yet",                   4, 0, 0,      1s, false, false, true},
      {"slow writers",                        4, 0, 10000,  1s, false, false, true},
      {"fast writers finish meanwhile",       4, 0, 99000,  1s, false, false, false},
      {"a long set-up",                       4, 0, 50000,  2s, false, false, false},
      {"the rate counts per present writer",  4, 1, 40000,  1s, false, false, true},
      {"with three writers it does not",      4, 2, 40000,  1s, false, false, false},
      {"all the writers it may have",         2, 1, 0,      1s, false, false, false},
      {"a writer failed",                     4, 0, 0,      1s, true,  false, false},
      {"every part taken",                    4, 0, 0,      1s, false, true,  false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts(100000, c.max_writers, tuning, t0);
    // The sample's writers are the first one alone; the others join after it.
    for (int i = 0; i < c.joined; ++i) parts.join();
    parts.copied(c.copied);
    if (c.failed) parts.fail("[SFTP(4)] failure");
    if (c.all_taken) take_all(parts);
    const Clock::time_point now = c.copied > 0 ? t0 + 1s : t0;
    EXPECT_EQ(parts.wants_writer(c.setup, now), c.wanted);
    EXPECT_EQ(parts.wants_writer(c.setup, now), c.wanted) << "asking changed the answer";
  }
}

TEST(SplitPolicy, TheRateIsResampledOnlyWhenItsSampleIsHalfASetUpOld) {
  const TransferTuning tuning = kilobyte_parts();
  struct Case {
    const char* name;
    Clock::duration resample_setup;
    bool wanted_after;  // at t0 + 1 s, with a set-up of 1 s
  };
  const Case cases[] = {
      {"a sample a set-up old is replaced", 1s, true},  // the new one has seen nothing yet
      {"a younger sample stays", 4s, false},            // 99,000 bytes a second still count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts(100000, 4, tuning, t0);
    parts.copied(99000);
    parts.resample(c.resample_setup, t0 + 1s);
    EXPECT_EQ(parts.wants_writer(1s, t0 + 1s), c.wanted_after);
  }
}

TEST(SplitPolicy, ReadersFollowTheRoundTrip) {
  struct Case {
    Clock::duration round_trip;
    int readers;
  };
  // clang-format off
  const Case cases[] = {
      {0ms,   1},
      {40ms,  1},   // one channel's read-ahead carries it
      {100ms, 2},
      {250ms, 5},
      {1s,    10},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.round_trip).count()) + " ms");
    EXPECT_EQ(readers_for(c.round_trip, TransferTuning{}), c.readers);
  }
}

// A download's readers each copy one stretch in order. What a reader has
// asked the server for stays its own; a new reader takes the second half of
// the most that is left unasked, and becomes the last where it takes the end.
TEST(SplitPolicy, StretchesAreHalvedWhereTheMostIsLeftUnasked) {
  TransferTuning tuning;
  tuning.min_part = 10;
  Parts parts(200, 4, tuning, t0, Handout::stretches);
  auto stretch_of = [&](const Part& p) { return parts.stretch(p.stretch); };

  const Part first = parts.take();
  EXPECT_EQ(first.offset, 0u);
  EXPECT_TRUE(first.last);
  EXPECT_EQ(stretch_of(first).end, 200u);

  // The first reader has copied 20 bytes and asked up to 60: the second
  // takes half of 60..200.
  parts.reading(first.stretch, 20, 60);
  const Part second = parts.take();
  EXPECT_EQ(second.offset, 130u);
  EXPECT_TRUE(second.last);
  EXPECT_EQ(stretch_of(second).end, 200u);
  EXPECT_EQ(stretch_of(first).end, 130u);
  EXPECT_FALSE(stretch_of(first).last);

  // The first still has 70 unasked, the second 40 after asking up to 160.
  parts.reading(second.stretch, 140, 160);
  const Part third = parts.take();
  EXPECT_EQ(third.offset, 95u);
  EXPECT_FALSE(third.last);
  EXPECT_EQ(stretch_of(third).end, 130u);
  EXPECT_EQ(stretch_of(first).end, 95u);

  // 35 unasked in the first, 40 in the second, 35 in the third: halves of
  // at least 10 are still there, and a reader done with its stretch takes
  // the second's.
  parts.reading(first.stretch, 95, 95);
  EXPECT_FALSE(parts.all_taken());
  const Part fourth = parts.take();
  EXPECT_EQ(fourth.offset, 180u);
  EXPECT_TRUE(fourth.last);
  EXPECT_EQ(stretch_of(second).end, 180u);

  // Asked for all but less than two minimums: nothing worth a reader.
  parts.reading(second.stretch, 170, 180);
  parts.reading(third.stretch, 110, 125);
  parts.reading(fourth.stretch, 185, 200);
  EXPECT_TRUE(parts.all_taken());
  EXPECT_FALSE(parts.going());
}

TEST(SplitPolicy, StretchesStopAtTheEndOfAShorterFileAndForOneWriter) {
  TransferTuning tuning;
  tuning.min_part = 10;
  {
    SCOPED_TRACE("the file turned out shorter");
    Parts parts(200, 4, tuning, t0, Handout::stretches);
    const Part first = parts.take();
    parts.reading(first.stretch, 10, 20);
    const Part second = parts.take();  // 110..200
    parts.cut(50);
    EXPECT_EQ(parts.stretch(first.stretch).end, 50u);
    EXPECT_EQ(parts.stretch(second.stretch).end, 110u) << "a stretch past the end keeps where it is";
    EXPECT_EQ(parts.size(), 50u);
    EXPECT_FALSE(parts.all_taken()) << "30 bytes left unasked before the end";
    parts.reading(first.stretch, 30, 35);
    EXPECT_TRUE(parts.all_taken());
  }
  {
    SCOPED_TRACE("written in place, by one reader");
    Parts parts(200, 4, tuning, t0, Handout::stretches);
    parts.one_writer();
    EXPECT_FALSE(parts.has_room());
    const Part whole = parts.take();
    EXPECT_EQ(whole.length, 200u);
    EXPECT_TRUE(whole.last);
    EXPECT_TRUE(parts.all_taken());
  }
}

TEST(SplitPolicy, FirstFailureIsKept) {
  Parts parts(100, 2, small_parts(), t0);
  parts.fail("[SFTP(3)] permission denied");
  parts.fail("stopped by the first");
  EXPECT_EQ(parts.error(), "[SFTP(3)] permission denied");
}

TEST(ChannelPolicy, CopiesWaitingForAChannel) {
  const TransferTuning tuning = kilobyte_parts();
  // A split file whose writers would copy the rest during a set-up, and one
  // that still has use for another writer.
  auto split = [&](bool wants, int writers, int max_writers) {
    auto s = std::make_shared<SplitFile>(Parts(100000, max_writers, tuning, t0));
    for (int i = 1; i < writers; ++i) s->parts.join();
    if (!wants) s->parts.copied(99000);
    FileJob job;
    job.split = std::move(s);
    return job;
  };
  struct Case {
    const char* name;
    std::vector<FileJob> queue;
    bool walk_done;
    bool setup_known;
    std::size_t waiting;
  };
  const std::vector<Case> cases = {
      {"nothing queued", {}, false, true, 0},
      {"the walk copies its last file itself", {FileJob{}, FileJob{}, FileJob{}}, false, true, 2},
      {"after the walk every file waits", {FileJob{}, FileJob{}, FileJob{}}, true, true, 3},
      {"a split that wants a writer", {split(true, 1, 4)}, true, true, 1},
      {"a split whose writers finish first", {split(false, 1, 4)}, true, true, 0},
      {"a split with all its writers", {split(true, 4, 4)}, true, true, 0},
      {"before any set-up is timed, a split waits", {split(false, 4, 4)}, true, false, 1},
      {"a split ahead of files the walk queued", {split(true, 1, 4), FileJob{}, FileJob{}}, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<FileJob> queue(c.queue.begin(), c.queue.end());
    std::optional<Clock::duration> setup;
    if (c.setup_known) setup = 1s;
    EXPECT_EQ(waiting_copies(queue, c.walk_done, setup, t0 + 1s), c.waiting);
  }
}

}  // namespace
