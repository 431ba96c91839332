#include "capture/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned H = MEM_POOL_HEADER_SIZE;

struct BufferDeleter {
  void operator()(BB_BUFFER_INST* p) const { BB_BUFFER_Delete(p); }
};
using BufferPtr = std::unique_ptr<BB_BUFFER_INST, BufferDeleter>;

BufferPtr make_buffer(unsigned bps, unsigned seconds) {
  BB_BUFFER_INST* p = nullptr;
  EXPECT_EQ(0, BB_BUFFER_Create(&p, bps, seconds));
  return BufferPtr(p);
}

// 100 nodes; a pool that holds exactly `frames` frames of `size` bytes (size a
// multiple of 16).
BufferPtr make_tight(unsigned frames, unsigned size) {
  return make_buffer(frames * (H + size) * 8, 1);
}

unsigned char payload_byte(unsigned long long tag, unsigned i) {
  return static_cast<unsigned char>(tag * 131 + i * 7 + (tag >> 8));
}

std::vector<char> payload(unsigned long long tag, unsigned size) {
  std::vector<char> v(size);
  for (unsigned i = 0; i < size; ++i) v[i] = static_cast<char>(payload_byte(tag, i));
  return v;
}

bool payload_ok(const BB_BUFFER* n, unsigned long long tag, unsigned size) {
  if (n->unSize != size || n->pData == nullptr) return false;
  for (unsigned i = 0; i < size; ++i) {
    if (static_cast<unsigned char>(n->pData[i]) != payload_byte(tag, i)) return false;
  }
  return true;
}

// Takes a node and publishes a frame whose payload is derived from its
// timestamp. Null when the buffer refuses.
BB_BUFFER* put(BB_BUFFER_INST* b, unsigned size, unsigned long long ts,
               BB_FRAME_TYPE ft = BB_FTYPE_P_FRAME, BB_STREAM_TYPE st = BB_STYPE_VIDEO) {
  BB_BUFFER* n = BB_BUFFER_GetFreeNode(b, size);
  if (n == nullptr) return nullptr;
  auto data = payload(ts, size);
  EXPECT_EQ(0, BB_BUFFER_PutNode(b, n, data.data(), size, ts, st, ft));
  return n;
}

std::vector<BB_BUFFER*> frame_list(const BB_BUFFER_INST* b) {
  std::vector<BB_BUFFER*> v;
  for (BB_BUFFER* n = b->pAllocHead; n != nullptr; n = n->pNext) v.push_back(n);
  return v;
}

unsigned free_count(const BB_BUFFER_INST* b) {
  unsigned c = 0;
  for (BB_BUFFER* n = b->pFreeHead; n != nullptr; n = n->pNext) ++c;
  return c;
}

std::vector<unsigned long long> indexed_ts(const BB_BUFFER_INST* b) {
  std::vector<unsigned long long> v;
  for (BB_INDEX* e = b->pIndexHead; e != nullptr; e = e->pNext) v.push_back(e->ulTimestamp);
  return v;
}

unsigned unused_index_count(const BB_BUFFER_INST* b) {
  unsigned c = 0;
  for (BB_INDEX* e = b->pFreeIndex; e != nullptr; e = e->pNext) ++c;
  return c;
}

// The buffer's structure, checked from outside while no thread uses it:
// both lists well linked, every node on exactly one of them (plus `taken`
// nodes held by the producer), frames in sequence order, free nodes without
// payload, the index exactly the indexed I-frames of the frame list in order.
testing::AssertionResult buffer_consistent(const BB_BUFFER_INST* b, unsigned taken = 0) {
  auto linked = [](BB_BUFFER* head, BB_BUFFER* tail) {
    const BB_BUFFER* prev = nullptr;
    for (const BB_BUFFER* n = head; n != nullptr; n = n->pNext) {
      if (n->pPrev != prev) return false;
      prev = n;
    }
    return prev == tail;
  };
  if (!linked(b->pFreeHead, b->pFreeTail)) return testing::AssertionFailure() << "free list links";
  if (!linked(b->pAllocHead, b->pAllocTail)) return testing::AssertionFailure() << "frame list links";
  const auto frames = frame_list(b);
  if (frames.size() + free_count(b) + taken != b->unBufferNodeCount) {
    return testing::AssertionFailure() << frames.size() << " frames + " << free_count(b)
                                       << " free nodes != " << b->unBufferNodeCount;
  }
  for (BB_BUFFER* n = b->pFreeHead; n != nullptr; n = n->pNext) {
    if (n->unSize != 0 || n->pData != nullptr || n->bOnFrameList) {
      return testing::AssertionFailure() << "free node still holds a frame";
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i]->bOnFrameList || frames[i]->pData == nullptr) {
      return testing::AssertionFailure() << "frame " << i << " not marked as listed";
    }
    if (i > 0 && frames[i]->ulSequence <= frames[i - 1]->ulSequence) {
      return testing::AssertionFailure() << "frame list out of capture order at " << i;
    }
  }
  std::size_t pos = 0;
  unsigned entries = 0;
  const BB_INDEX* prev = nullptr;
  for (const BB_INDEX* e = b->pIndexHead; e != nullptr; e = e->pNext, ++entries) {
    if (e->pPrev != prev) return testing::AssertionFailure() << "index links";
    prev = e;
    while (pos < frames.size() && frames[pos] != e->pBuffer) ++pos;
    if (pos == frames.size()) {
      return testing::AssertionFailure() << "index entry " << e->ulTimestamp
                                         << " not on the frame list (or out of order)";
    }
    if (e->pBuffer->FrameType != BB_FTYPE_I_FRAME || e->pBuffer->ulTimestamp != e->ulTimestamp) {
      return testing::AssertionFailure() << "index entry " << e->ulTimestamp << " wrong node";
    }
  }
  if (prev != b->pIndexTail) return testing::AssertionFailure() << "index tail";
  if (entries + unused_index_count(b) != b->unIndexCount) {
    return testing::AssertionFailure() << "index entries lost";
  }
  return testing::AssertionSuccess();
}

// --- creation ----------------------------------------------------------------

TEST(FrameBuffer, CreateDerivesSizesAndReportsFailures) {
  struct Case {
    const char* name;
    unsigned bps;
    unsigned seconds;
    int code;
  };
  const Case cases[] = {
      {"no bit rate: empty pool", 0, 15, 1},
      {"no history", 4'024'000, 0, 1},
      {"pool below its minimum", (32 + H - 1) * 8, 1, 1},
      {"pool size beyond 32 bits", UINT_MAX, 15, 1},
      {"recorder's buffer", 4'024'000, 15, 0},
      {"one second", 80'000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* sentinel = reinterpret_cast<BB_BUFFER_INST*>(0x1000);
    BB_BUFFER_INST* p = sentinel;
    ASSERT_EQ(c.code, BB_BUFFER_Create(&p, c.bps, c.seconds));
    if (c.code != 0) {
      EXPECT_EQ(sentinel, p);
      continue;
    }
    BufferPtr owner(p);
    EXPECT_EQ(c.seconds * 100, p->unBufferNodeCount);
    EXPECT_EQ(c.seconds * 100, free_count(p));
    EXPECT_EQ(&p->pBuffer[0], p->pFreeHead);
    EXPECT_EQ(&p->pBuffer[c.seconds * 100 - 1], p->pFreeTail);
    EXPECT_EQ(c.seconds + 20, unused_index_count(p));
    EXPECT_EQ(c.seconds * (c.bps / 8), p->pPoolInst->unMemPoolSize);
    EXPECT_EQ(32u, p->pPoolInst->unMinAllocSize);
    EXPECT_EQ(nullptr, p->pAllocHead);
    EXPECT_EQ(nullptr, p->pGetLastBuffer);
    EXPECT_EQ(0u, p->ulSequence);
    EXPECT_TRUE(buffer_consistent(p));
  }
  EXPECT_EQ(1, BB_BUFFER_Create(nullptr, 4'024'000, 15));
  BB_BUFFER_Delete(nullptr);
}

TEST(FrameBuffer, EmptyBufferHasNothingToRead) {
  auto b = make_tight(10, 1024);
  BB_BUFFER dummy;
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), nullptr, 0));
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), nullptr, 5000));
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), &dummy, 5000));
  EXPECT_EQ(nullptr, b->pGetLastBuffer);
  EXPECT_EQ(0u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 5));
  EXPECT_EQ(nullptr, BB_BUFFER_GetFreeNode(b.get(), 0));
  EXPECT_EQ(nullptr, BB_BUFFER_GetFreeNode(nullptr, 16));
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(nullptr, nullptr, 0));
  EXPECT_EQ(0u, BB_BUFFER_GetPreviousRecordTimestamp(nullptr, 5));
  EXPECT_TRUE(buffer_consistent(b.get()));
}

// --- storing frames ------------------------------------------------------------

TEST(FrameBuffer, PayloadIsRoundedUpToSixteenBytes) {
  const struct {
    unsigned size;
    unsigned pool_bytes;
  } cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {30000, 30000}, {30001, 30016}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "frame of " << c.size);
    auto b = make_buffer(1'000'000, 1);
    BB_BUFFER* n = BB_BUFFER_GetFreeNode(b.get(), c.size);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(c.size, n->unSize);
    EXPECT_EQ(nullptr, n->pPrev);
    EXPECT_EQ(nullptr, n->pNext);
    EXPECT_EQ(c.pool_bytes, b->pPoolInst->unUsePoolSize);
    auto data = payload(7, c.size);
    ASSERT_EQ(0, BB_BUFFER_PutNode(b.get(), n, data.data(), c.size, 7, BB_STYPE_AUDIO,
                                   BB_FTYPE_NOT_DEFINED));
    EXPECT_EQ(c.pool_bytes, b->pPoolInst->unUsePoolSize);
  }
}

TEST(FrameBuffer, ReaderSeesFramesInCaptureOrderWithTheirFields) {
  auto b = make_buffer(1'000'000, 1);
  struct Frame {
    unsigned size;
    unsigned long long ts;
    BB_STREAM_TYPE st;
    BB_FRAME_TYPE ft;
  };
  const Frame frames[] = {
      {5000, 1000, BB_STYPE_VIDEO, BB_FTYPE_I_FRAME}, {40, 1010, BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED},
      {900, 1033, BB_STYPE_VIDEO, BB_FTYPE_P_FRAME},  {1, 1066, BB_STYPE_VIDEO, BB_FTYPE_P_FRAME},
      {41, 1138, BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED}, {6000, 2000, BB_STYPE_VIDEO, BB_FTYPE_I_FRAME},
  };
  ASSERT_NE(nullptr, put(b.get(), frames[0].size, frames[0].ts, frames[0].ft, frames[0].st));
  // The first lookup without a previous node gives the newest frame.
  BB_BUFFER* n = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(n, b->pGetLastBuffer);
  for (std::size_t i = 1; i < std::size(frames); ++i) {
    ASSERT_NE(nullptr, put(b.get(), frames[i].size, frames[i].ts, frames[i].ft, frames[i].st));
  }
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) n = BB_BUFFER_GetNextNode(b.get(), n, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(n, b->pGetLastBuffer);
    EXPECT_EQ(i + 1, n->ulSequence);
    EXPECT_EQ(frames[i].ts, n->ulTimestamp);
    EXPECT_EQ(frames[i].st, n->StreamType);
    EXPECT_EQ(frames[i].ft, n->FrameType);
    EXPECT_EQ(0u, n->ulStreamNum);
    EXPECT_TRUE(payload_ok(n, frames[i].ts, frames[i].size));
  }
  // At the newest frame: nothing yet, and the reader keeps its node.
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), n, 0));
  EXPECT_EQ(n, b->pGetLastBuffer);
  EXPECT_EQ(std::vector<unsigned long long>({1000, 2000}), indexed_ts(b.get()));
  EXPECT_TRUE(buffer_consistent(b.get()));
}

TEST(FrameBuffer, PutNodeRefusesWhatWouldOverrunOrIsNotATakenNode) {
  auto b = make_buffer(1'000'000, 1);
  BB_BUFFER foreign;
  auto big = payload(1, 64);
  EXPECT_EQ(-1, BB_BUFFER_PutNode(nullptr, &b->pBuffer[0], big.data(), 16, 1, BB_STYPE_VIDEO,
                                  BB_FTYPE_P_FRAME));
  EXPECT_EQ(-1, BB_BUFFER_PutNode(b.get(), &foreign, big.data(), 16, 1, BB_STYPE_VIDEO,
                                  BB_FTYPE_P_FRAME));
  // A free node that GetFreeNode never handed out.
  EXPECT_EQ(-1, BB_BUFFER_PutNode(b.get(), b->pFreeTail, big.data(), 16, 1, BB_STYPE_VIDEO,
                                  BB_FTYPE_P_FRAME));
  EXPECT_TRUE(buffer_consistent(b.get()));

  struct Case {
    const char* name;
    unsigned reserved;
    unsigned put;
    bool null_data;
  };
  const Case bad[] = {
      {"larger than reserved", 20, 21, false},
      {"larger than reserved, same rounded size", 17, 32, false},
      {"empty frame", 16, 0, false},
      {"no data", 16, 16, true},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    BB_BUFFER* n = BB_BUFFER_GetFreeNode(b.get(), c.reserved);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(-1, BB_BUFFER_PutNode(b.get(), n, c.null_data ? nullptr : big.data(), c.put, 1,
                                    BB_STYPE_VIDEO, BB_FTYPE_I_FRAME));
    // The node and its space are back; nothing was published.
    EXPECT_EQ(0u, b->pPoolInst->unUsePoolSize);
    EXPECT_EQ(nullptr, b->pAllocHead);
    EXPECT_TRUE(buffer_consistent(b.get()));
  }

  BB_BUFFER* n = put(b.get(), 16, 5);
  ASSERT_NE(nullptr, n);
  // Publishing the same node again would corrupt the frame list.
  EXPECT_EQ(-1, BB_BUFFER_PutNode(b.get(), n, big.data(), 16, 6, BB_STYPE_VIDEO, BB_FTYPE_P_FRAME));
  EXPECT_EQ(1u, frame_list(b.get()).size());
  EXPECT_TRUE(buffer_consistent(b.get()));
}

// --- eviction --------------------------------------------------------------------

TEST(FrameBuffer, WithoutAReaderTheOldestFramesAreEvicted) {
  auto b = make_tight(10, 1024);
  for (unsigned i = 1; i <= 250; ++i) {
    ASSERT_NE(nullptr, put(b.get(), 1024, i, i % 5 == 1 ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME))
        << "frame " << i;
  }
  const auto frames = frame_list(b.get());
  ASSERT_EQ(10u, frames.size());
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_EQ(241 + i, frames[i]->ulTimestamp);
    EXPECT_TRUE(payload_ok(frames[i], 241 + i, 1024));
  }
  EXPECT_EQ(std::vector<unsigned long long>({241, 246}), indexed_ts(b.get()));
  EXPECT_TRUE(buffer_consistent(b.get()));
}

// The reader holds frame k while the producer keeps going: everything older
// than k is evicted, then the producer is refused, and k and every newer
// frame are still there and intact.
TEST(FrameBuffer, EvictionStopsAtTheReadersNode) {
  struct Case {
    const char* name;
    unsigned pool_frames;  // frames the pool holds; above 100 the nodes run out first
    unsigned size;
    unsigned pinned;       // frame the reader holds
  };
  const Case cases[] = {
      {"pool full, reader on the oldest", 10, 1024, 1},
      {"pool full, reader in the middle", 10, 1024, 5},
      {"pool full, reader on the newest", 10, 1024, 10},
      {"nodes used up, reader in the middle", 200, 16, 50},
      {"nodes used up, reader on the newest", 200, 16, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make_tight(c.pool_frames, c.size);
    const unsigned capacity = std::min(c.pool_frames, 100u);
    unsigned long long ts = 0;
    for (unsigned i = 0; i < c.pinned; ++i) ASSERT_NE(nullptr, put(b.get(), c.size, ++ts));
    BB_BUFFER* reader = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(c.pinned, reader->ulTimestamp);
    for (unsigned i = c.pinned; i < capacity; ++i) ASSERT_NE(nullptr, put(b.get(), c.size, ++ts));

    unsigned accepted = 0;
    while (accepted < 2 * capacity && put(b.get(), c.size, ts + 1) != nullptr) {
      ++ts;
      ++accepted;
    }
    EXPECT_EQ(c.pinned - 1, accepted);
    const auto frames = frame_list(b.get());
    ASSERT_EQ(capacity, frames.size());
    EXPECT_EQ(reader, frames.front());
    EXPECT_EQ(reader, b->pGetLastBuffer);
    EXPECT_TRUE(buffer_consistent(b.get()));

    // Nothing after the reader was lost: it walks every frame in order.
    BB_BUFFER* n = reader;
    for (unsigned long long expect = c.pinned; expect <= ts; ++expect) {
      ASSERT_NE(nullptr, n) << expect;
      ASSERT_EQ(expect, n->ulTimestamp);
      ASSERT_TRUE(payload_ok(n, expect, c.size)) << expect;
      n = BB_BUFFER_GetNextNode(b.get(), n, 0);
    }
    EXPECT_EQ(nullptr, n);
    // Having moved on to the newest, the reader frees the rest for the producer.
    EXPECT_NE(nullptr, put(b.get(), c.size, ts + 1));
    EXPECT_TRUE(buffer_consistent(b.get()));
  }
}

TEST(FrameBuffer, AFrameLargerThanThePoolEvictsNothing) {
  auto b = make_tight(10, 1024);
  for (unsigned i = 1; i <= 10; ++i) ASSERT_NE(nullptr, put(b.get(), 1024, i));
  const unsigned whole = b->pPoolInst->unMemPoolSize - H;
  EXPECT_EQ(nullptr, BB_BUFFER_GetFreeNode(b.get(), whole + 1));
  EXPECT_EQ(10u, frame_list(b.get()).size());
  EXPECT_TRUE(buffer_consistent(b.get()));
  // One that fits only the empty pool evicts every frame to get its space.
  const unsigned largest = whole & ~15u;
  BB_BUFFER* n = BB_BUFFER_GetFreeNode(b.get(), largest);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(0u, frame_list(b.get()).size());
  EXPECT_TRUE(buffer_consistent(b.get(), 1));
}

// --- I-frame index and jump-back ----------------------------------------------------

TEST(FrameBuffer, IndexFullLeavesLaterIFramesUnindexedUntilOneIsEvicted) {
  // 1500 nodes, 35 index entries, a pool large enough for every node.
  auto b = make_buffer(40'000, 15);
  ASSERT_EQ(35u, unused_index_count(b.get()));
  BB_BUFFER* dummy_prev = &b->pBuffer[0];
  for (unsigned i = 1; i <= 36; ++i) ASSERT_NE(nullptr, put(b.get(), 16, i * 1000, BB_FTYPE_I_FRAME));
  EXPECT_EQ(35u, indexed_ts(b.get()).size());
  EXPECT_EQ(0u, unused_index_count(b.get()));
  // The 36th I-frame cannot be jumped to; the newest indexed is the 35th.
  EXPECT_EQ(35000u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 0));
  BB_BUFFER* j = BB_BUFFER_GetNextNode(b.get(), dummy_prev, 36000);
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(35000u, j->ulTimestamp);

  unsigned long long ts = 36000;
  while (frame_list(b.get()).size() < 1500) ASSERT_NE(nullptr, put(b.get(), 16, ++ts));
  // The next frame evicts the oldest, indexed, I-frame; its entry serves the new one.
  ASSERT_NE(nullptr, put(b.get(), 16, 100000, BB_FTYPE_I_FRAME));
  auto idx = indexed_ts(b.get());
  ASSERT_EQ(35u, idx.size());
  EXPECT_EQ(2000u, idx.front());
  EXPECT_EQ(100000u, idx.back());
  EXPECT_TRUE(buffer_consistent(b.get()));

  // Evicting I-frames 2..36 (36 unindexed) leaves exactly the new one indexed.
  ASSERT_NE(nullptr, BB_BUFFER_GetNextNode(b.get(), nullptr, 0));
  for (unsigned i = 0; i < 35; ++i) ASSERT_NE(nullptr, put(b.get(), 16, 100001 + i));
  EXPECT_EQ(std::vector<unsigned long long>({100000}), indexed_ts(b.get()));
  EXPECT_EQ(34u, unused_index_count(b.get()));
  EXPECT_TRUE(buffer_consistent(b.get()));
}

// One I-frame per second at base, base + 1000, ... base + 10000, with P-frames
// and audio between.
BufferPtr make_history(unsigned long long base) {
  auto b = make_buffer(1'000'000, 15);
  for (unsigned s = 0; s <= 10; ++s) {
    const unsigned long long t = base + s * 1000;
    EXPECT_NE(nullptr, put(b.get(), 300, t, BB_FTYPE_I_FRAME));
    EXPECT_NE(nullptr, put(b.get(), 40, t + 10, BB_FTYPE_NOT_DEFINED, BB_STYPE_AUDIO));
    for (unsigned p = 1; p <= 3; ++p) EXPECT_NE(nullptr, put(b.get(), 100, t + 250 * p));
  }
  return b;
}

TEST(FrameBuffer, JumpBackFindsTheNewestIFrameAtOrBeforeTheTarget) {
  const struct {
    unsigned long long target;
    unsigned long long expect;
  } cases[] = {
      {1, 10000},      // older than every I-frame: the oldest
      {9999, 10000},
      {10000, 10000},  // exact
      {10999, 10000},
      {15500, 15000},
      {19999, 19000},
      {20000, 20000},  // the newest
      {99999, 20000},  // newer than every I-frame: the newest
  };
  auto b = make_history(10000);
  BB_BUFFER* reader = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, reader);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    BB_BUFFER* n = BB_BUFFER_GetNextNode(b.get(), reader, c.target);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(c.expect, n->ulTimestamp);
    EXPECT_EQ(BB_FTYPE_I_FRAME, n->FrameType);
    EXPECT_EQ(n, b->pGetLastBuffer);
    // Reading goes on in capture order from there.
    BB_BUFFER* after = BB_BUFFER_GetNextNode(b.get(), n, 0);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(n->ulSequence + 1, after->ulSequence);
    EXPECT_EQ(c.expect + 10, after->ulTimestamp);
    reader = after;
  }
  EXPECT_TRUE(buffer_consistent(b.get()));
}

TEST(FrameBuffer, PreviousRecordTimestampLooksBackFromTheNewestIFrame) {
  const struct {
    unsigned long long base;
    unsigned seconds;
    unsigned long long expect;
  } cases[] = {
      {10000, 0, 20000},   // the newest itself
      {10000, 3, 17000},
      {10000, 5, 15000},
      {10000, 10, 10000},
      {10000, 11, 10000},  // not that much history: the oldest
      {10000, 3600, 10000},
      // Timestamps smaller than the look-back: still the oldest, not the newest.
      {1000, 15, 1000},
      {1000, 11, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << ", " << c.seconds << " s");
    auto b = make_history(c.base);
    const unsigned long long got = BB_BUFFER_GetPreviousRecordTimestamp(b.get(), c.seconds);
    EXPECT_EQ(c.expect, got);
    // The recording thread passes the result on to jump there.
    BB_BUFFER* reader = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
    BB_BUFFER* n = BB_BUFFER_GetNextNode(b.get(), reader, got);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(c.expect, n->ulTimestamp);
  }
}

TEST(FrameBuffer, JumpBackWithoutIndexedIFramesFindsNothing) {
  auto b = make_buffer(1'000'000, 1);
  for (unsigned i = 1; i <= 5; ++i) ASSERT_NE(nullptr, put(b.get(), 100, i * 33));
  BB_BUFFER* reader = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(0u, BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 5));
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), reader, 100));
  EXPECT_EQ(reader, b->pGetLastBuffer);
}

// A reader that comes back with a node the buffer has recycled in the
// meantime must not follow that node's links into the free list.
TEST(FrameBuffer, ARecycledPreviousNodeIsNotFollowed) {
  auto b = make_tight(10, 1024);
  BB_BUFFER* first = put(b.get(), 1024, 1);
  ASSERT_NE(nullptr, first);
  for (unsigned i = 2; i <= 10; ++i) ASSERT_NE(nullptr, put(b.get(), 1024, i));
  BB_BUFFER* newest = put(b.get(), 1024, 11);  // evicts frame 1
  ASSERT_NE(nullptr, newest);
  ASSERT_EQ(0u, first->unSize);  // its node is free now
  BB_BUFFER* n = BB_BUFFER_GetNextNode(b.get(), first, 0);
  EXPECT_EQ(newest, n);
  EXPECT_EQ(newest, b->pGetLastBuffer);
}

// The reader goes back to a frame it passed: it gets the node again and
// holds it, so that eviction stops there once more; a frame evicted since,
// whether its node is free or holds a newer frame now, is not given back,
// and the reader keeps its node.
TEST(FrameBuffer, AFramePassedIsGivenBackOnlyWhileStillBuffered) {
  auto b = make_tight(10, 1024);
  BB_BUFFER* key = put(b.get(), 1024, 1, BB_FTYPE_I_FRAME);
  ASSERT_NE(nullptr, key);
  const unsigned long long seq = key->ulSequence;
  BB_BUFFER* reader = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  for (unsigned i = 2; i <= 5; ++i) ASSERT_NE(nullptr, put(b.get(), 1024, i));
  for (int i = 0; i < 3; ++i) reader = BB_BUFFER_GetNextNode(b.get(), reader, 0);
  ASSERT_EQ(4u, reader->ulTimestamp);

  while (BB_BUFFER_WaitUnpinned(b.get(), 0)) {
  }
  EXPECT_EQ(key, BB_BUFFER_GetKeptNode(b.get(), key, seq));
  EXPECT_EQ(key, b->pGetLastBuffer);
  EXPECT_TRUE(BB_BUFFER_WaitUnpinned(b.get(), 0)) << "the node it held may go now";
  // Held again: the producer fills the pool and is refused, frame 1 stays.
  for (unsigned i = 6; i <= 10; ++i) ASSERT_NE(nullptr, put(b.get(), 1024, i));
  EXPECT_EQ(nullptr, put(b.get(), 1024, 11));
  EXPECT_EQ(key, frame_list(b.get()).front());
  EXPECT_EQ(key, BB_BUFFER_GetKeptNode(b.get(), key, seq));  // asked twice: the same

  // The reader moves past it; the producer evicts it and then reuses its node.
  BB_BUFFER* n = key;
  for (int i = 0; i < 9; ++i) n = BB_BUFFER_GetNextNode(b.get(), n, 0);
  ASSERT_EQ(10u, n->ulTimestamp);
  ASSERT_NE(nullptr, put(b.get(), 1024, 11));
  ASSERT_FALSE(key->bOnFrameList);
  EXPECT_EQ(nullptr, BB_BUFFER_GetKeptNode(b.get(), key, seq));
  EXPECT_EQ(n, b->pGetLastBuffer);
  BB_BUFFER* refilled = nullptr;
  for (unsigned long long ts = 12; refilled != key && ts < 40; ++ts) refilled = put(b.get(), 1024, ts);
  ASSERT_EQ(key, refilled);
  EXPECT_EQ(nullptr, BB_BUFFER_GetKeptNode(b.get(), key, seq));
  EXPECT_EQ(key, BB_BUFFER_GetKeptNode(b.get(), key, key->ulSequence));
  EXPECT_EQ(nullptr, BB_BUFFER_GetKeptNode(b.get(), nullptr, seq));
  EXPECT_EQ(nullptr, BB_BUFFER_GetKeptNode(nullptr, key, seq));
  EXPECT_TRUE(buffer_consistent(b.get()));
}

// The producer refused for want of space waits for the reader to move on:
// the wait ends when the reader takes another node, not when it asks again
// for the one it holds (or finds nothing new).
TEST(FrameBuffer, TheProducersWaitEndsWhenTheReaderMovesOn) {
  auto b = make_tight(10, 1024);
  for (unsigned i = 1; i <= 10; ++i) ASSERT_NE(nullptr, put(b.get(), 1024, i));
  while (BB_BUFFER_WaitUnpinned(b.get(), 0)) {
  }
  BB_BUFFER* reader = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);  // the newest, frame 10
  ASSERT_NE(nullptr, reader);
  EXPECT_TRUE(BB_BUFFER_WaitUnpinned(b.get(), 0));
  // Pinned on the newest: nothing comes free, nothing wakes the producer.
  EXPECT_EQ(nullptr, BB_BUFFER_GetNextNode(b.get(), reader, 0));
  EXPECT_EQ(reader, BB_BUFFER_GetNextNode(b.get(), nullptr, 0));
  EXPECT_FALSE(BB_BUFFER_WaitUnpinned(b.get(), 0));
  // A new frame taken by the reader wakes it.
  ASSERT_NE(nullptr, put(b.get(), 1024, 11));
  EXPECT_FALSE(BB_BUFFER_WaitUnpinned(b.get(), 0));
  ASSERT_NE(nullptr, BB_BUFFER_GetNextNode(b.get(), reader, 0));
  EXPECT_TRUE(BB_BUFFER_WaitUnpinned(b.get(), 0));
  EXPECT_FALSE(BB_BUFFER_WaitUnpinned(nullptr, 0));
}

// --- one producer, one reader -------------------------------------------------------

TEST(FrameBufferConcurrency, ReaderGetsEveryFrameInOrderWhileProducerEvicts) {
  constexpr unsigned kFrames = 3000;
  constexpr unsigned long long kBase = 1'700'000'000'000ULL;
  // 100 nodes, a pool of about 20 average frames: constant eviction and refusal.
  auto b = make_buffer(8 * 40'000, 1);
  auto frame_size = [](unsigned long long seq) {
    return static_cast<unsigned>(1 + (seq * 7919) % 3000);
  };
  auto frame_ts = [&](unsigned long long seq) { return kBase + seq * 33; };
  auto frame_type = [](unsigned long long seq) {
    return seq % 8 == 1 ? BB_FTYPE_I_FRAME
                         : (seq % 4 == 0 ? BB_FTYPE_NOT_DEFINED : BB_FTYPE_P_FRAME);
  };
  // Safety net for a broken buffer: a thread that waits this many times in
  // a row gives up instead of hanging the test.
  constexpr long kMaxWaits = 5'000'000;
  std::atomic<bool> give_up{false};

  // Frame 1 is stored and held by the reader before the producer starts, so
  // that the reader has to see every frame.
  {
    auto first = payload(1, frame_size(1));
    BB_BUFFER* n = BB_BUFFER_GetFreeNode(b.get(), frame_size(1));
    ASSERT_NE(nullptr, n);
    ASSERT_EQ(0, BB_BUFFER_PutNode(b.get(), n, first.data(), frame_size(1), frame_ts(1),
                                   BB_STYPE_VIDEO, frame_type(1)));
  }
  BB_BUFFER* const first = BB_BUFFER_GetNextNode(b.get(), nullptr, 0);
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(1u, first->ulSequence);

  std::thread producer([&] {
    std::vector<char> data(3000);
    for (unsigned long long seq = 2; seq <= kFrames && !give_up; ++seq) {
      const unsigned size = frame_size(seq);
      for (unsigned i = 0; i < size; ++i) data[i] = static_cast<char>(payload_byte(seq, i));
      BB_BUFFER* n = nullptr;
      for (long waits = 0; (n = BB_BUFFER_GetFreeNode(b.get(), size)) == nullptr; ++waits) {
        if (waits > kMaxWaits || give_up) {
          give_up = true;
          return;
        }
        std::this_thread::yield();
      }
      const BB_FRAME_TYPE ft = frame_type(seq);
      const int rc = BB_BUFFER_PutNode(b.get(), n, data.data(), size, frame_ts(seq),
                                       ft == BB_FTYPE_NOT_DEFINED ? BB_STYPE_AUDIO : BB_STYPE_VIDEO,
                                       ft);
      if (rc != 0) {
        give_up = true;
        return;
      }
    }
  });

  std::vector<std::string> errors;
  unsigned long long last_seq = 1;
  unsigned reads = 1;
  unsigned jumps = 0;
  unsigned went_back = 0, passed_gone = 0;
  {
    BB_BUFFER* prev = first;
    // A key frame passed, to go back to a few frames later.
    BB_BUFFER* kept = nullptr;
    unsigned long long kept_seq = 0;
    unsigned kept_at = 0;
    unsigned long long target = 0;
    unsigned long long expect = 2;
    long waits = 0;
    while (last_seq < kFrames && errors.empty()) {
      BB_BUFFER* n = BB_BUFFER_GetNextNode(b.get(), prev, target);
      if (n == nullptr) {
        if (++waits > kMaxWaits || give_up) {
          errors.push_back("reader starved");
          break;
        }
        std::this_thread::yield();
        continue;
      }
      waits = 0;
      const bool jumped = target != 0;
      target = 0;
      const unsigned long long seq = n->ulSequence;
      if (jumped) {
        ++jumps;
        if (n->FrameType != BB_FTYPE_I_FRAME) errors.push_back("jump did not land on an I-frame");
      } else if (seq != expect) {
        errors.push_back("expected frame " + std::to_string(expect) + ", got " + std::to_string(seq));
      }
      const BB_FRAME_TYPE ft = frame_type(seq);
      if (seq == 0 || seq > kFrames || n->ulTimestamp != frame_ts(seq) || n->FrameType != ft ||
          n->StreamType != (ft == BB_FTYPE_NOT_DEFINED ? BB_STYPE_AUDIO : BB_STYPE_VIDEO) ||
          !payload_ok(n, seq, frame_size(seq))) {
        errors.push_back("frame " + std::to_string(seq) + " corrupted");
      }
      ++reads;
      last_seq = seq;
      expect = seq + 1;
      prev = n;
      // Now and then jump back a second, as an event recording does.
      if (jumps < 6 && reads >= 400 * (jumps + 1)) {
        target = BB_BUFFER_GetPreviousRecordTimestamp(b.get(), 1);
      } else if (kept == nullptr && ft == BB_FTYPE_I_FRAME && went_back + passed_gone < 40) {
        kept = n;
        kept_seq = seq;
        kept_at = reads;
      } else if (kept != nullptr && reads >= kept_at + 4) {
        // Back to it, as the recording thread goes back to the key frame
        // of the next file: the frame it was, or nothing.
        BB_BUFFER* again = BB_BUFFER_GetKeptNode(b.get(), kept, kept_seq);
        if (again == nullptr) {
          ++passed_gone;
        } else {
          ++went_back;
          if (again != kept || again->ulSequence != kept_seq || again->ulTimestamp != frame_ts(kept_seq) ||
              !payload_ok(again, kept_seq, frame_size(kept_seq))) {
            errors.push_back("frame " + std::to_string(kept_seq) + " taken again is another frame");
          }
          prev = again;
          expect = kept_seq + 1;
        }
        kept = nullptr;
      }
    }
  }
  give_up = true;
  producer.join();

  for (const auto& e : errors) ADD_FAILURE() << e;
  EXPECT_EQ(kFrames, last_seq);
  EXPECT_GT(jumps, 0u);
  EXPECT_EQ(went_back + passed_gone, 40u);
  EXPECT_GE(reads, kFrames);
  EXPECT_TRUE(buffer_consistent(b.get()));
}

}  // namespace
