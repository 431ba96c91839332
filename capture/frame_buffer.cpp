#include "capture/frame_buffer.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

BB_BUFFER_INST* g_pBufferInst = nullptr;

namespace {

// Payload requests are rounded up to this, which also keeps every pool
// header aligned.
constexpr unsigned kPayloadAlign = 16;

bool owns_node(const BB_BUFFER_INST* inst, const BB_BUFFER* node) {
  if (node == nullptr || inst->pBuffer == nullptr) {
    return false;
  }
  const auto first = reinterpret_cast<std::uintptr_t>(inst->pBuffer);
  const auto p = reinterpret_cast<std::uintptr_t>(node);
  return p >= first && (p - first) % sizeof(BB_BUFFER) == 0 &&
         (p - first) / sizeof(BB_BUFFER) < inst->unBufferNodeCount;
}

}  // namespace

// --- list and index operations ---------------------------------------------
// The callers hold the lock that guards the list touched: FreeLockObj for the
// free list and the pool, AllocLockObj for the frame list and the index.

// Moves the oldest index entry to the unused chain.
static void BB_BUFFER_RemoveIndex(BB_BUFFER_INST* pInst) {
  BB_INDEX* e = pInst->pIndexHead;
  if (e == nullptr) {
    return;
  }
  pInst->pIndexHead = e->pNext;
  if (pInst->pIndexHead != nullptr) {
    pInst->pIndexHead->pPrev = nullptr;
  } else {
    pInst->pIndexTail = nullptr;
  }
  e->ulTimestamp = 0;
  e->pBuffer = nullptr;
  e->pPrev = nullptr;
  e->pNext = pInst->pFreeIndex;
  pInst->pFreeIndex = e;
}

// Indexes an I-frame node at the newest end; without an unused entry the
// frame stays unindexed. 0 when indexed, -1 otherwise.
static int BB_BUFFER_PutIndex(BB_BUFFER_INST* pInst, BB_BUFFER* pBuffer) {
  BB_INDEX* e = pInst->pFreeIndex;
  if (e == nullptr) {
    return -1;
  }
  pInst->pFreeIndex = e->pNext;
  e->ulTimestamp = pBuffer->ulTimestamp;
  e->pBuffer = pBuffer;
  e->pNext = nullptr;
  e->pPrev = pInst->pIndexTail;
  if (pInst->pIndexTail != nullptr) {
    pInst->pIndexTail->pNext = e;
  } else {
    pInst->pIndexHead = e;
  }
  pInst->pIndexTail = e;
  return 0;
}

static void BB_BUFFER_InsertAllocNode(BB_BUFFER_INST* pInst, BB_BUFFER* pBuffer) {
  pBuffer->pNext = nullptr;
  pBuffer->pPrev = pInst->pAllocTail;
  if (pInst->pAllocTail != nullptr) {
    pInst->pAllocTail->pNext = pBuffer;
  } else {
    pInst->pAllocHead = pBuffer;
  }
  pInst->pAllocTail = pBuffer;
  pBuffer->bOnFrameList = true;
}

// Takes the oldest frame off the frame list unless it is the reader's node
// (then nothing older is left either). Caller holds FreeLockObj.
static BB_BUFFER* BB_BUFFER_GetAllocHeadNode(BB_BUFFER_INST* pInst) {
  std::lock_guard<std::mutex> alloc_lock(pInst->AllocLockObj);
  BB_BUFFER* node = pInst->pAllocHead;
  if (node == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::mutex> node_lock(node->LockObj);
  if (node == pInst->pGetLastBuffer) {
    return nullptr;
  }
  // The index runs in frame order, so only its oldest entry can point here.
  if (pInst->pIndexHead != nullptr && pInst->pIndexHead->pBuffer == node) {
    BB_BUFFER_RemoveIndex(pInst);
  }
  pInst->pAllocHead = node->pNext;
  if (pInst->pAllocHead != nullptr) {
    pInst->pAllocHead->pPrev = nullptr;
  } else {
    pInst->pAllocTail = nullptr;
  }
  node->pPrev = nullptr;
  node->pNext = nullptr;
  node->bOnFrameList = false;
  return node;
}

// Puts a node at the head of the free list and returns its payload to the
// pool. Caller holds FreeLockObj.
static void BB_BUFFER_InsertFreeNode(BB_BUFFER_INST* pInst, BB_BUFFER* pBuffer) {
  pBuffer->pPrev = nullptr;
  pBuffer->pNext = pInst->pFreeHead;
  if (pInst->pFreeHead != nullptr) {
    pInst->pFreeHead->pPrev = pBuffer;
  } else {
    pInst->pFreeTail = pBuffer;
  }
  pInst->pFreeHead = pBuffer;
  pBuffer->unSize = 0;
  if (pBuffer->pData != nullptr) {
    MEM_POOL_Free(pInst->pPoolInst, pBuffer->pData);
    pBuffer->pData = nullptr;
  }
}

static BB_BUFFER* take_free_head(BB_BUFFER_INST* pInst) {
  BB_BUFFER* node = pInst->pFreeHead;
  pInst->pFreeHead = node->pNext;
  if (pInst->pFreeHead != nullptr) {
    pInst->pFreeHead->pPrev = nullptr;
  } else {
    pInst->pFreeTail = nullptr;
  }
  node->pPrev = nullptr;
  node->pNext = nullptr;
  return node;
}

// Evicts the oldest evictable frame. Caller holds FreeLockObj.
static bool evict_oldest(BB_BUFFER_INST* pInst) {
  BB_BUFFER* node = BB_BUFFER_GetAllocHeadNode(pInst);
  if (node == nullptr) {
    return false;
  }
  BB_BUFFER_InsertFreeNode(pInst, node);
  return true;
}

// --- public operations ------------------------------------------------------

int BB_BUFFER_Create(BB_BUFFER_INST** ppInst, unsigned unBPS, unsigned unSeconds) {
  if (ppInst == nullptr) {
    return 1;
  }
  auto* inst = new (std::nothrow) BB_BUFFER_INST{};
  if (inst == nullptr) {
    return 2;
  }

  const std::uint64_t nodes = static_cast<std::uint64_t>(unSeconds) * BB_NODES_PER_SECOND;
  if (nodes <= UINT_MAX) {
    inst->pBuffer = new (std::nothrow) BB_BUFFER[nodes];
  }
  if (inst->pBuffer == nullptr) {
    BB_BUFFER_Delete(inst);
    return 3;
  }
  inst->unBufferNodeCount = static_cast<unsigned>(nodes);
  for (unsigned i = 0; i < inst->unBufferNodeCount; ++i) {
    BB_BUFFER* node = &inst->pBuffer[i];
    node->pPrev = i > 0 ? &inst->pBuffer[i - 1] : nullptr;
    node->pNext = i + 1 < inst->unBufferNodeCount ? &inst->pBuffer[i + 1] : nullptr;
  }
  if (inst->unBufferNodeCount > 0) {
    inst->pFreeHead = &inst->pBuffer[0];
    inst->pFreeTail = &inst->pBuffer[inst->unBufferNodeCount - 1];
  }

  // A size that does not fit the pool's 32-bit field is as unusable as 0.
  const std::uint64_t pool_size = static_cast<std::uint64_t>(unSeconds) * (unBPS / 8);
  const int pool_rc = pool_size <= UINT_MAX
                          ? MEM_POOL_Create(&inst->pPoolInst, static_cast<unsigned>(pool_size),
                                            BB_POOL_MIN_ALLOC)
                          : 1;
  if (pool_rc != 0) {
    BB_BUFFER_Delete(inst);
    return pool_rc;
  }

  const std::uint64_t entries = static_cast<std::uint64_t>(unSeconds) + BB_EXTRA_INDEX_ENTRIES;
  if (entries <= UINT_MAX) {
    inst->pIndex = new (std::nothrow) BB_INDEX[entries];
  }
  if (inst->pIndex == nullptr) {
    BB_BUFFER_Delete(inst);
    return BB_CREATE_NO_INDEX;
  }
  inst->unIndexCount = static_cast<unsigned>(entries);
  for (unsigned i = 0; i < inst->unIndexCount; ++i) {
    inst->pIndex[i].pNext = i + 1 < inst->unIndexCount ? &inst->pIndex[i + 1] : nullptr;
  }
  inst->pFreeIndex = &inst->pIndex[0];

  *ppInst = inst;
  return 0;
}

void BB_BUFFER_Delete(BB_BUFFER_INST* pInst) {
  if (pInst == nullptr) {
    return;
  }
  delete[] pInst->pBuffer;
  MEM_POOL_Delete(pInst->pPoolInst);
  delete[] pInst->pIndex;
  delete pInst;
}

BB_BUFFER* BB_BUFFER_GetFreeNode(BB_BUFFER_INST* pInst, unsigned unSize) {
  if (pInst == nullptr || unSize == 0 || unSize > UINT_MAX - (kPayloadAlign - 1)) {
    return nullptr;
  }
  const unsigned alloc_size = (unSize + kPayloadAlign - 1) & ~(kPayloadAlign - 1);

  std::lock_guard<std::mutex> free_lock(pInst->FreeLockObj);
  // A frame that cannot fit even an empty pool would otherwise evict the
  // whole history before being refused.
  if (pInst->pPoolInst == nullptr ||
      alloc_size > pInst->pPoolInst->unMemPoolSize - MEM_POOL_HEADER_SIZE) {
    return nullptr;
  }
  if (pInst->pFreeHead == nullptr && !evict_oldest(pInst)) {
    return nullptr;
  }
  BB_BUFFER* node = take_free_head(pInst);
  for (;;) {
    char* payload = MEM_POOL_Alloc(pInst->pPoolInst, alloc_size);
    if (payload != nullptr) {
      node->pData = payload;
      node->unSize = unSize;
      node->bFollowsGap = false;
      return node;
    }
    if (!evict_oldest(pInst)) {
      BB_BUFFER_InsertFreeNode(pInst, node);
      return nullptr;
    }
  }
}

int BB_BUFFER_PutNode(BB_BUFFER_INST* pInst, BB_BUFFER* pBuffer, char* pData, unsigned unSize,
                      unsigned long long ulTimestamp, BB_STREAM_TYPE StreamType,
                      BB_FRAME_TYPE FrameType) {
  // Only the producer thread writes bOnFrameList (publishing and evicting
  // both run on it), so it may read it here without the lock.
  if (pInst == nullptr || !owns_node(pInst, pBuffer) || pBuffer->pData == nullptr ||
      pBuffer->bOnFrameList) {
    return -1;  // not a node taken by GetFreeNode: leave it alone
  }
  if (pData == nullptr || unSize == 0 || unSize > pBuffer->unSize) {
    // The copy would overrun the reserved payload: give the node back.
    std::lock_guard<std::mutex> free_lock(pInst->FreeLockObj);
    BB_BUFFER_InsertFreeNode(pInst, pBuffer);
    return -1;
  }

  {
    std::lock_guard<std::mutex> node_lock(pBuffer->LockObj);
    std::memcpy(pBuffer->pData, pData, unSize);
    pBuffer->unSize = unSize;
    pBuffer->ulTimestamp = ulTimestamp;
    pBuffer->StreamType = StreamType;
    pBuffer->FrameType = FrameType;
    pBuffer->ulSequence = ++pInst->ulSequence;
  }
  // The node lock is let go before the frame list is taken: eviction locks
  // AllocLockObj and then a node, and holding them the other way round here
  // would be a lock-order inversion on a node that is later recycled. Until
  // it is on the frame list no other thread can reach the node anyway.
  std::lock_guard<std::mutex> alloc_lock(pInst->AllocLockObj);
  BB_BUFFER_InsertAllocNode(pInst, pBuffer);
  if (FrameType == BB_FTYPE_I_FRAME) {
    BB_BUFFER_PutIndex(pInst, pBuffer);
  }
  return 0;
}

BB_BUFFER* BB_BUFFER_GetNextNode(BB_BUFFER_INST* pInst, BB_BUFFER* pPrevBuffer,
                                 unsigned long long ulPreviousRecordTimestamp) {
  if (pInst == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::mutex> alloc_lock(pInst->AllocLockObj);
  BB_BUFFER* next = nullptr;
  if (ulPreviousRecordTimestamp != 0) {
    for (BB_INDEX* e = pInst->pIndexTail; e != nullptr; e = e->pPrev) {
      if (e->ulTimestamp <= ulPreviousRecordTimestamp) {
        next = e->pBuffer;
        break;
      }
    }
    if (next == nullptr && pInst->pIndexHead != nullptr) {
      next = pInst->pIndexHead->pBuffer;
    }
  } else if (pPrevBuffer != nullptr && owns_node(pInst, pPrevBuffer) &&
             pPrevBuffer->bOnFrameList) {
    // A node on the frame list has its links guarded by the lock held here.
    next = pPrevBuffer->pNext;
  } else {
    next = pInst->pAllocTail;
  }
  if (next != nullptr && next != pInst->pGetLastBuffer) {
    pInst->pGetLastBuffer = next;
    pInst->Unpinned.give();
  }
  return next;
}

BB_BUFFER* BB_BUFFER_GetKeptNode(BB_BUFFER_INST* pInst, BB_BUFFER* pNode, unsigned long long ulSequence) {
  if (pInst == nullptr || !owns_node(pInst, pNode)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> alloc_lock(pInst->AllocLockObj);
  // On the frame list a node's sequence is settled (it is written before the
  // node is published); off the list it may be changing.
  if (!pNode->bOnFrameList || pNode->ulSequence != ulSequence) {
    return nullptr;
  }
  if (pNode != pInst->pGetLastBuffer) {
    pInst->pGetLastBuffer = pNode;
    pInst->Unpinned.give();
  }
  return pNode;
}

bool BB_BUFFER_WaitUnpinned(BB_BUFFER_INST* pInst, unsigned unTimeoutMs) {
  if (pInst == nullptr) {
    return false;
  }
  return platform::clock().wait_us(pInst->Unpinned, static_cast<std::uint64_t>(unTimeoutMs) * 1000u);
}

unsigned long long BB_BUFFER_GetPreviousRecordTimestamp(BB_BUFFER_INST* pInst,
                                                        unsigned unPreviousRecordTime) {
  if (pInst == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> alloc_lock(pInst->AllocLockObj);
  if (pInst->pIndexTail == nullptr) {
    return 0;
  }
  const unsigned long long newest = pInst->pIndexTail->ulTimestamp;
  const unsigned long long back = static_cast<unsigned long long>(unPreviousRecordTime) * 1000;
  // A history reaching back before time 0 has no I-frame that old.
  if (newest >= back) {
    const unsigned long long target = newest - back;
    for (BB_INDEX* e = pInst->pIndexTail; e != nullptr; e = e->pPrev) {
      if (e->ulTimestamp <= target) {
        return e->ulTimestamp;
      }
    }
  }
  return pInst->pIndexHead->ulTimestamp;
}
