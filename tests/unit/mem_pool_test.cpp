/*
 * These tests drive a memory pool that hands out blocks from one contiguous area, each block led
 * by a header of H bytes. The pool keeps a free list in address order and an allocated list; an
 * allocation takes the first free block that fits, and a free merges the block with free
 * neighbours. After operations the tests read both lists from the pool's own structures and
 * compare them as offsets and sizes. pool_consistent holds the invariants that must be true
 * between any two calls: sound links, no touching free blocks, and no gap or overlap in the area.
 */
#include "capture/mem_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

// Expected offsets and sizes are written in terms of H, so they follow the header if its size
// changes.
constexpr unsigned H = MEM_POOL_HEADER_SIZE;

// Lets a unique_ptr delete the pool, also when an ASSERT leaves the test early.
struct PoolDeleter {
  void operator()(MEM_POOL_INST* p) const { MEM_POOL_Delete(p); }
};
using PoolPtr = std::unique_ptr<MEM_POOL_INST, PoolDeleter>;

PoolPtr make_pool(unsigned size, unsigned min_alloc = 32) {
  MEM_POOL_INST* p = nullptr;
  // EXPECT is used because ASSERT can only return from a function without a result.
  EXPECT_EQ(0, MEM_POOL_Create(&p, size, min_alloc));
  return PoolPtr(p);
}

// A block as seen from outside: its offset in the area and its unSize.
struct Block {
  std::size_t offset;
  std::uint32_t size;
  // Compares both fields, so that whole lists of blocks can be checked with one EXPECT_EQ.
  bool operator==(const Block&) const = default;
};

std::size_t offset_of(const MEM_POOL_INST* p, const POOL_NODE* b) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(b) - p->pMemPool);
}

// The blocks come out in list order, unsorted, so a comparison with an expected list checks the
// order of the free list as well.
std::vector<Block> free_blocks(const MEM_POOL_INST* p) {
  std::vector<Block> out;
  for (const POOL_NODE* b = p->pFreeHead; b != nullptr; b = b->pNext) {
    out.push_back({offset_of(p, b), b->unSize});
  }
  return out;
}

std::vector<Block> alloc_blocks(const MEM_POOL_INST* p) {
  std::vector<Block> out;
  for (const POOL_NODE* b = p->pAllocHead; b != nullptr; b = b->pNext) {
    out.push_back({offset_of(p, b), b->unSize});
  }
  return out;
}

// Both lists well linked; free blocks ascending and never touching; the
// blocks of both lists together tile the whole area; the usage total right.
testing::AssertionResult pool_consistent(const MEM_POOL_INST* p) {
  // Walks forward and checks each back link on the way. The last block visited must be the tail;
  // for an empty list both head and tail have to be null.
  auto check_links = [](POOL_NODE* head, POOL_NODE* tail) {
    const POOL_NODE* prev = nullptr;
    for (const POOL_NODE* b = head; b != nullptr; b = b->pNext) {
      if (b->pPrev != prev) return false;
      prev = b;
    }
    return prev == tail;
  };
  if (!check_links(p->pFreeHead, p->pFreeTail)) {
    return testing::AssertionFailure() << "free list links broken";
  }
  if (!check_links(p->pAllocHead, p->pAllocTail)) {
    return testing::AssertionFailure() << "allocated list links broken";
  }
  const auto fr = free_blocks(p);
  for (std::size_t i = 1; i < fr.size(); ++i) {
    if (fr[i - 1].offset >= fr[i].offset) {
      return testing::AssertionFailure() << "free list not in address order at " << i;
    }
    // A free block ends at its offset plus header plus payload. If the next one starts right
    // there, the two should have been merged when the later of them was freed.
    if (fr[i - 1].offset + H + fr[i - 1].size == fr[i].offset) {
      return testing::AssertionFailure() << "adjacent free blocks at offset " << fr[i].offset;
    }
  }
  const auto al = alloc_blocks(p);
  std::uint64_t used = 0;
  for (const auto& b : al) used += b.size;
  // The usage total counts payload bytes only; headers are left out.
  if (used != p->unUsePoolSize) {
    return testing::AssertionFailure() << "unUsePoolSize " << p->unUsePoolSize << " but blocks hold "
                                       << used;
  }
  std::vector<Block> all = fr;
  all.insert(all.end(), al.begin(), al.end());
  std::sort(all.begin(), all.end(), [](const Block& a, const Block& b) { return a.offset < b.offset; });
  // Each block must start where the one before it ended, so a gap or an overlap shows up as a
  // wrong offset. For example, blocks of H + 32 and H + 64 put the third one at 2 * H + 96, and
  // the last must end at the size of the area.
  std::size_t at = 0;
  for (const auto& b : all) {
    if (b.offset != at) {
      return testing::AssertionFailure() << "block at " << b.offset << ", expected " << at;
    }
    at += H + b.size;
  }
  if (at != p->unMemPoolSize) {
    return testing::AssertionFailure() << "blocks end at " << at << " of " << p->unMemPoolSize;
  }
  return testing::AssertionSuccess();
}

// --- creation ----------------------------------------------------------------

struct CreateCase {
  const char* name;
  unsigned size;
  unsigned min_alloc;
  int code;
};

TEST(MemPool, CreateChecksSizes) {
  // The area must hold one header and one smallest payload, so H + 32 is accepted and H + 31 is
  // not. In the row with UINT_MAX, a 32-bit sum would wrap to H - 1 and look small enough for 4096
  // bytes.
  const CreateCase cases[] = {
      {"zero size", 0, 32, 1},
      {"one byte short of min + H", H + 31, 32, 1},
      {"exactly min + H", H + 32, 32, 0},
      {"min + H overflows 32 bits", 4096, UINT_MAX, 1},
      {"ordinary", 4096, 32, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer starts at a known object to show that a refused creation leaves the caller's
    // variable untouched.
    MEM_POOL_INST sentinel{};
    MEM_POOL_INST* p = &sentinel;
    ASSERT_EQ(c.code, MEM_POOL_Create(&p, c.size, c.min_alloc));
    if (c.code != 0) {
      EXPECT_EQ(&sentinel, p);
      continue;
    }
    PoolPtr owner(p);
    EXPECT_EQ(c.size, p->unMemPoolSize);
    EXPECT_EQ(c.min_alloc, p->unMinAllocSize);
    EXPECT_EQ(0u, p->unCellCnt);
    EXPECT_EQ(0u, p->unUsePoolSize);
    EXPECT_EQ(std::vector<Block>({{0, c.size - H}}), free_blocks(p));
    EXPECT_TRUE(alloc_blocks(p).empty());
    EXPECT_TRUE(pool_consistent(p));
  }
  EXPECT_EQ(1, MEM_POOL_Create(nullptr, 4096, 32));
}

TEST(MemPool, NullAndZeroRequestsAreRefused) {
  auto pool = make_pool(1024);
  EXPECT_EQ(nullptr, MEM_POOL_Alloc(nullptr, 16));
  EXPECT_EQ(nullptr, MEM_POOL_Alloc(pool.get(), 0));
  // A fresh pool of 1024 bytes has 1024 - H to give, as its single free block needs a header; this
  // asks for one byte more.
  EXPECT_EQ(nullptr, MEM_POOL_Alloc(pool.get(), 1024 - H + 1));
  MEM_POOL_Free(nullptr, pool->pMemPool + H);
  MEM_POOL_Delete(nullptr);
  EXPECT_EQ(std::vector<Block>({{0, 1024 - H}}), free_blocks(pool.get()));
  EXPECT_EQ(0u, pool->unUsePoolSize);
}

// --- allocation ----------------------------------------------------------------

TEST(MemPool, RemainderOfHBytesOrLessGoesOutWithTheBlock) {
  constexpr unsigned kSize = 1024;
  constexpr unsigned F = kSize - H;  // the free payload of a fresh pool
  struct Case {
    unsigned remainder;  // free size minus request
    bool whole;
  };
  // A rest is split off only if it can hold a header and at least some payload. With a rest of
  // exactly H the new block would have no payload, so the whole block goes out; with H + 8 a free
  // block of 8 bytes remains.
  const Case cases[] = {{0, true}, {8, true}, {H, true}, {H + 8, false}, {H + 64, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "remainder " << c.remainder);
    auto pool = make_pool(kSize);
    const unsigned request = F - c.remainder;
    char* mem = MEM_POOL_Alloc(pool.get(), request);
    ASSERT_EQ(pool->pMemPool + H, mem);
    if (c.whole) {
      EXPECT_EQ(std::vector<Block>({{0, F}}), alloc_blocks(pool.get()));
      // When the rest goes out too, the usage total grows by the full block F and not by the
      // request. Freeing must take off the same amount for the total to return to 0.
      EXPECT_EQ(F, pool->unUsePoolSize);
      EXPECT_TRUE(free_blocks(pool.get()).empty());
      EXPECT_EQ(nullptr, MEM_POOL_Alloc(pool.get(), 1));
    } else {
      EXPECT_EQ(std::vector<Block>({{0, request}}), alloc_blocks(pool.get()));
      EXPECT_EQ(request, pool->unUsePoolSize);
      // The new free header lies right behind the allocated payload, at H + request, and takes H
      // bytes out of the rest.
      EXPECT_EQ(std::vector<Block>({{H + request, c.remainder - H}}), free_blocks(pool.get()));
    }
    EXPECT_TRUE(pool_consistent(pool.get()));
    // Every byte comes back, whichever way the block went out.
    MEM_POOL_Free(pool.get(), mem);
    EXPECT_EQ(std::vector<Block>({{0, F}}), free_blocks(pool.get()));
    EXPECT_EQ(0u, pool->unUsePoolSize);
  }
}

TEST(MemPool, FirstFitTakesTheLowestBlockThatIsLargeEnough) {
  auto pool = make_pool(4096);
  char* a = MEM_POOL_Alloc(pool.get(), 64);
  // The blocks b and d stay allocated throughout. They keep the holes left by a and c from merging
  // with each other or with the tail.
  char* b = MEM_POOL_Alloc(pool.get(), 32);
  char* c = MEM_POOL_Alloc(pool.get(), 256);
  char* d = MEM_POOL_Alloc(pool.get(), 32);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a + 64 + H, b);
  EXPECT_EQ(b + 32 + H, c);
  MEM_POOL_Free(pool.get(), a);
  MEM_POOL_Free(pool.get(), c);
  ASSERT_TRUE(pool_consistent(pool.get()));

  // Too large for a's hole: the next hole up, not the big tail block.
  EXPECT_EQ(c, MEM_POOL_Alloc(pool.get(), 128));
  // Fits a's hole: the lowest hole wins; its rest (64 - 32 > H) stays free.
  EXPECT_EQ(a, MEM_POOL_Alloc(pool.get(), 32));
  const auto fr = free_blocks(pool.get());
  ASSERT_GE(fr.size(), 2u);
  // The rest of a's hole starts after its header and 32 bytes. It has its own header to pay for,
  // which leaves 64 - 32 - H bytes.
  EXPECT_EQ((Block{H + 32, 64 - 32 - H}), fr[0]);
  // Larger than every hole: from the tail block after d.
  char* e = MEM_POOL_Alloc(pool.get(), 1024);
  EXPECT_GT(e, d);
  EXPECT_TRUE(pool_consistent(pool.get()));
}

TEST(MemPool, RequestsOffTheAlignmentKeepHeadersAligned) {
  auto pool = make_pool(4096);
  std::vector<char*> blocks;
  // Sizes such as 1, 3 and 17 would put the next header on an odd address if taken as they are, so
  // the pool may hand out more than was asked but never less.
  for (unsigned size : {1u, 3u, 17u, 5u, 100u}) {
    char* m = MEM_POOL_Alloc(pool.get(), size);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(m - H) % alignof(POOL_NODE)) << size;
    EXPECT_GE(reinterpret_cast<POOL_NODE*>(m - H)->unSize, size);
    blocks.push_back(m);
  }
  EXPECT_TRUE(pool_consistent(pool.get()));
  for (char* m : blocks) MEM_POOL_Free(pool.get(), m);
  // The bytes added for alignment have to come back as well, or the area would not be one full
  // block again.
  EXPECT_EQ(std::vector<Block>({{0, 4096 - H}}), free_blocks(pool.get()));
}

// --- freeing and coalescing ----------------------------------------------------

TEST(MemPool, ThreeAdjacentBlocksCoalesceInAnyFreeOrder) {
  constexpr unsigned S = 96;
  // All six orders, so that the middle block is freed first, second and last, and each kind of
  // merge occurs: with the block below, the one above, or both.
  const std::vector<std::vector<int>> orders = {
      {0, 2, 1}, {0, 1, 2}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::Message() << "order " << order[0] << order[1] << order[2]);
    auto pool = make_pool(2048);
    char* m[3];
    for (auto& p : m) p = MEM_POOL_Alloc(pool.get(), S);
    // A guard after the three keeps them from touching the free tail.
    char* guard = MEM_POOL_Alloc(pool.get(), S);
    ASSERT_TRUE(m[0] && m[1] && m[2] && guard);
    // Four blocks of H + S lie before the tail. Its payload is what remains after those four and
    // its own header, hence five times H.
    const Block tail{4 * (H + S), 2048 - 5 * H - 4 * S};

    for (int i : order) {
      MEM_POOL_Free(pool.get(), m[i]);
      ASSERT_TRUE(pool_consistent(pool.get()));
    }
    // Merging three blocks leaves one header in use, and the two inner headers become payload: 3 *
    // S + 2 * H.
    EXPECT_EQ(std::vector<Block>({{0, 3 * S + 2 * H}, tail}), free_blocks(pool.get()));
    EXPECT_EQ(S, pool->unUsePoolSize);

    // The guard joins both free neighbours: the area is whole again.
    MEM_POOL_Free(pool.get(), guard);
    EXPECT_EQ(std::vector<Block>({{0, 2048 - H}}), free_blocks(pool.get()));
    EXPECT_EQ(0u, pool->unUsePoolSize);
    EXPECT_EQ(nullptr, pool->pAllocHead);
  }
}

TEST(MemPool, FreeIgnoresPointersThatAreNoPayload) {
  auto pool = make_pool(1024);
  char* a = MEM_POOL_Alloc(pool.get(), 64);
  char* b = MEM_POOL_Alloc(pool.get(), 64);
  ASSERT_TRUE(a && b);
  // With a free and b still allocated, both lists hold something that a wrongly accepted pointer
  // could damage.
  MEM_POOL_Free(pool.get(), a);
  const auto free_before = free_blocks(pool.get());
  const auto alloc_before = alloc_blocks(pool.get());

  char* area = pool->pMemPool;
  std::vector<char> elsewhere(64);
  struct Case {
    const char* name;
    char* ptr;
  };
  // The pointers lie before, at the edge of, inside and outside the area. The one at b + 3 is the
  // closest to a real payload: it is within a live block, but no header starts H bytes before it.
  const Case cases[] = {
      {"header would start before the area", area + H - 8},
      {"area start", area},
      {"area end", area + 1024},
      {"beyond the end", area + 1024 + 64},
      {"not on a header boundary", b + 3},
      {"another object", elsewhere.data() + H},
      {"null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MEM_POOL_Free(pool.get(), c.ptr);
    EXPECT_EQ(free_before, free_blocks(pool.get()));
    EXPECT_EQ(alloc_before, alloc_blocks(pool.get()));
    EXPECT_EQ(64u, pool->unUsePoolSize);
  }

  // With nothing allocated a free is ignored too.
  MEM_POOL_Free(pool.get(), b);
  const auto whole = free_blocks(pool.get());
  ASSERT_EQ(std::vector<Block>({{0, 1024 - H}}), whole);
  // The second free of b. Its bytes now belong to the one large free block, and the lists and the
  // total must stay as they are.
  MEM_POOL_Free(pool.get(), b);
  EXPECT_EQ(whole, free_blocks(pool.get()));
  EXPECT_EQ(0u, pool->unUsePoolSize);
}

// Random churn with mixed sizes: after every step the lists tile the area,
// no payload has been overwritten by the pool, a refusal only happens when
// no free block is large enough, and freeing everything restores one block.
TEST(MemPool, ChurnKeepsTheAreaConsistentAndPayloadsIntact) {
  constexpr unsigned kSize = 64 * 1024;
  auto pool = make_pool(kSize);
  // The seed is fixed and the generator's sequence is defined by the standard, so a failure comes
  // back at the same step.
  std::mt19937 rng(20240131);
  struct Live {
    char* mem;
    unsigned size;
    unsigned char fill;
  };
  std::vector<Live> live;
  auto intact = [](const Live& l) {
    return std::all_of(l.mem, l.mem + l.size,
                       [&](char c) { return static_cast<unsigned char>(c) == l.fill; });
  };
  const unsigned sizes[] = {1, 7, 16, 33, 100, 250, 1000, 3000, 6000, 12000};
  int refusals = 0;
  for (int step = 0; step < 6000; ++step) {
    // Frees make up about 45 percent of the steps, so allocations outweigh them and the pool fills
    // up until requests are refused.
    const bool do_free = !live.empty() && (rng() % 100 < 45);
    if (do_free) {
      const std::size_t i = rng() % live.size();
      ASSERT_TRUE(intact(live[i])) << "step " << step;
      MEM_POOL_Free(pool.get(), live[i].mem);
      // The last entry takes the place of the freed one, which avoids moving the others; the order
      // of live does not matter.
      live[i] = live.back();
      live.pop_back();
    } else {
      const unsigned size = sizes[rng() % std::size(sizes)] + rng() % 16;
      char* m = MEM_POOL_Alloc(pool.get(), size);
      if (m == nullptr) {
        ++refusals;
        for (const auto& b : free_blocks(pool.get())) {
          // First fit looks at each free block, so a refusal is right only if all of them are
          // smaller than the request, even if together they would be enough.
          ASSERT_LT(b.size, size) << "refused although a free block fits, step " << step;
        }
      } else {
        ASSERT_GE(m, pool->pMemPool + H);
        ASSERT_LE(m + size, pool->pMemPool + kSize);
        // The fill is the low byte of the step and repeats after 256 steps. Neighbouring blocks
        // usually differ, so a write across a border shows up.
        const auto fill = static_cast<unsigned char>(step);
        std::fill(m, m + size, static_cast<char>(fill));
        live.push_back({m, size, fill});
      }
    }
    ASSERT_TRUE(pool_consistent(pool.get())) << "step " << step;
  }
  EXPECT_GT(refusals, 0);  // the churn did run the pool full
  for (const auto& l : live) {
    // Blocks that were never freed during the churn are checked here for the first time since they
    // were filled.
    ASSERT_TRUE(intact(l));
    MEM_POOL_Free(pool.get(), l.mem);
  }
  EXPECT_EQ(std::vector<Block>({{0, kSize - H}}), free_blocks(pool.get()));
  EXPECT_EQ(0u, pool->unUsePoolSize);
}

}  // namespace
