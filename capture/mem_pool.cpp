#include "capture/mem_pool.h"

#include <cstdint>
#include <new>

namespace {

constexpr std::uintptr_t kHeader = MEM_POOL_HEADER_SIZE;
// Every header must sit on its natural alignment: a split is therefore made
// on this boundary even when the request itself is not a multiple of it.
// Requests that are (the frame buffer rounds to 16) are cut exactly where
// they end.
constexpr std::uint64_t kAlign = alignof(POOL_NODE);

char* payload_of(POOL_NODE* b) { return reinterpret_cast<char*>(b) + kHeader; }

// First byte after the block.
char* end_of(POOL_NODE* b) { return payload_of(b) + b->unSize; }

void unlink(POOL_NODE*& head, POOL_NODE*& tail, POOL_NODE* b) {
  if (b->pPrev != nullptr) {
    b->pPrev->pNext = b->pNext;
  } else {
    head = b->pNext;
  }
  if (b->pNext != nullptr) {
    b->pNext->pPrev = b->pPrev;
  } else {
    tail = b->pPrev;
  }
  b->pPrev = nullptr;
  b->pNext = nullptr;
}

void append_alloc(MEM_POOL_INST* p, POOL_NODE* b) {
  b->pNext = nullptr;
  b->pPrev = p->pAllocTail;
  if (p->pAllocTail != nullptr) {
    p->pAllocTail->pNext = b;
  } else {
    p->pAllocHead = b;
  }
  p->pAllocTail = b;
}

// Links b into the free list between prev and next (either may be null).
void link_free_between(MEM_POOL_INST* p, POOL_NODE* b, POOL_NODE* prev, POOL_NODE* next) {
  b->pPrev = prev;
  b->pNext = next;
  if (prev != nullptr) {
    prev->pNext = b;
  } else {
    p->pFreeHead = b;
  }
  if (next != nullptr) {
    next->pPrev = b;
  } else {
    p->pFreeTail = b;
  }
}

// Joins b with the free blocks that touch it in memory. With the list in
// address order only its two list neighbours can touch it; the lower block
// absorbs the higher one.
void merge(MEM_POOL_INST* p, POOL_NODE* b) {
  POOL_NODE* prev = b->pPrev;
  if (prev != nullptr && end_of(prev) == reinterpret_cast<char*>(b)) {
    prev->unSize += static_cast<std::uint32_t>(kHeader) + b->unSize;
    unlink(p->pFreeHead, p->pFreeTail, b);
    b = prev;
  }
  POOL_NODE* next = b->pNext;
  if (next != nullptr && end_of(b) == reinterpret_cast<char*>(next)) {
    b->unSize += static_cast<std::uint32_t>(kHeader) + next->unSize;
    unlink(p->pFreeHead, p->pFreeTail, next);
  }
}

// Inserts b before the first free block at a higher address, then merges.
void insert_free(MEM_POOL_INST* p, POOL_NODE* b) {
  POOL_NODE* next = p->pFreeHead;
  while (next != nullptr && next < b) {
    next = next->pNext;
  }
  link_free_between(p, b, next != nullptr ? next->pPrev : p->pFreeTail, next);
  merge(p, b);
}

}  // namespace

int MEM_POOL_Create(MEM_POOL_INST** ppInst, unsigned unMemPoolSize, unsigned unMinAllocSize) {
  if (ppInst == nullptr || unMemPoolSize == 0 ||
      static_cast<std::uint64_t>(unMemPoolSize) <
          static_cast<std::uint64_t>(unMinAllocSize) + kHeader) {
    return 1;
  }
  auto* inst = new (std::nothrow) MEM_POOL_INST{};
  if (inst == nullptr) {
    return 2;
  }
  inst->pMemPool = new (std::nothrow) char[unMemPoolSize];
  if (inst->pMemPool == nullptr) {
    delete inst;
    return 3;
  }
  inst->unMemPoolSize = unMemPoolSize;
  inst->unCellCnt = 0;
  inst->unMinAllocSize = unMinAllocSize;
  inst->unUsePoolSize = 0;
  auto* whole = new (inst->pMemPool)
      POOL_NODE{static_cast<std::uint32_t>(unMemPoolSize - kHeader), nullptr, nullptr};
  inst->pFreeHead = whole;
  inst->pFreeTail = whole;
  *ppInst = inst;
  return 0;
}

void MEM_POOL_Delete(MEM_POOL_INST* pInst) {
  if (pInst == nullptr) {
    return;
  }
  delete[] pInst->pMemPool;
  delete pInst;
}

char* MEM_POOL_Alloc(MEM_POOL_INST* pInst, unsigned unSize) {
  if (pInst == nullptr || unSize == 0) {
    return nullptr;
  }
  POOL_NODE* b = pInst->pFreeHead;
  while (b != nullptr && b->unSize < unSize) {
    b = b->pNext;
  }
  if (b == nullptr) {
    return nullptr;
  }
  POOL_NODE* prev = b->pPrev;
  POOL_NODE* next = b->pNext;
  unlink(pInst->pFreeHead, pInst->pFreeTail, b);

  const std::uint64_t cut = (static_cast<std::uint64_t>(unSize) + kAlign - 1) / kAlign * kAlign;
  if (b->unSize >= cut && b->unSize - cut > kHeader) {
    // The tail of the block becomes a free block of its own, in the place
    // the whole block had in the address-ordered list.
    auto* rest = new (payload_of(b) + cut) POOL_NODE{
        static_cast<std::uint32_t>(b->unSize - cut - kHeader), nullptr, nullptr};
    // The block spans up to the next header; for a request that is not a
    // multiple of the alignment that is a few bytes more than asked for.
    b->unSize = static_cast<std::uint32_t>(cut);
    link_free_between(pInst, rest, prev, next);
    merge(pInst, rest);
  }
  // Otherwise the remainder is too small to carry a header: the whole block
  // goes out and keeps its size, so that freeing it returns every byte.

  append_alloc(pInst, b);
  pInst->unUsePoolSize += b->unSize;
  return payload_of(b);
}

void MEM_POOL_Free(MEM_POOL_INST* pInst, char* pMem) {
  if (pInst == nullptr || pMem == nullptr || pInst->pAllocHead == nullptr) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(pInst->pMemPool);
  const auto end = start + pInst->unMemPoolSize;
  const auto mem = reinterpret_cast<std::uintptr_t>(pMem);
  // Not a payload of this area: outside it, or a header position that no
  // split can have produced.
  if (mem < start + kHeader || mem >= end || (mem - kHeader - start) % kAlign != 0) {
    return;
  }
  auto* b = reinterpret_cast<POOL_NODE*>(pMem - kHeader);
  unlink(pInst->pAllocHead, pInst->pAllocTail, b);
  pInst->unUsePoolSize -= b->unSize;
  insert_free(pInst, b);
}
