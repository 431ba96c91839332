// A fixed memory area handed out by first fit. Free blocks are kept in
// address order and joined with their neighbours on every insertion, so the
// area never fragments into adjacent free pieces. The pool never grows: a
// caller that is refused must give space back and retry.
//
// The pool has no lock of its own; its one user (the frame buffer) calls it
// only while holding its free-list lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Header in front of every block, free or allocated. The payload starts right
// after it.
struct POOL_NODE {
  std::uint32_t unSize;  // payload bytes after the header
  POOL_NODE* pPrev;      // neighbours on the list the block is on
  POOL_NODE* pNext;
};

// H: the bytes one block costs on top of its payload.
inline constexpr unsigned MEM_POOL_HEADER_SIZE = sizeof(POOL_NODE);

struct MEM_POOL_INST {
  std::uint32_t unMemPoolSize;   // size of the managed area
  std::uint32_t unCellCnt;       // unused, 0
  std::uint32_t unMinAllocSize;  // checked at creation only
  std::uint32_t unUsePoolSize;   // sum of unSize over allocated blocks
  POOL_NODE* pFreeHead;          // free blocks, ascending addresses
  POOL_NODE* pFreeTail;
  POOL_NODE* pAllocHead;         // allocated blocks, newest at the tail
  POOL_NODE* pAllocTail;
  char* pMemPool;                // the managed area
};

// 0 on success (*ppInst set); 1 for a null ppInst, a zero size or a size
// below unMinAllocSize + H; 2 when the instance, 3 when the area cannot be
// allocated. Nothing stays allocated on failure and *ppInst is not touched.
int MEM_POOL_Create(MEM_POOL_INST** ppInst, unsigned unMemPoolSize, unsigned unMinAllocSize);

// Releases the area and the instance; null is ignored.
void MEM_POOL_Delete(MEM_POOL_INST* pInst);

// Payload of at least unSize bytes, or null (no block large enough, null
// instance, size 0). A block whose remainder would be H bytes or less is
// handed out whole.
char* MEM_POOL_Alloc(MEM_POOL_INST* pInst, unsigned unSize);

// Gives back the block whose payload is pMem. Null, pointers outside the
// area and calls while nothing is allocated are ignored. Freeing a block
// twice is not detected.
void MEM_POOL_Free(MEM_POOL_INST* pInst, char* pMem);
