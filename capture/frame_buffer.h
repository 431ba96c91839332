// The in-memory frame buffer between capture and recording.
//
// Every encoded video and audio frame is copied into a node whose payload
// lives in a fixed memory pool. Nodes stay on the frame list, in capture
// order, after the reader has seen them, so that an event recording can start
// some seconds in the past: an index over the buffered I-frames lets the
// reader jump back by time. When space runs out the oldest frames are
// evicted, but never the node the reader holds nor anything newer; the
// producer is refused instead and retries.
//
// One producer thread (GetFreeNode, PutNode) and one reader thread
// (GetNextNode, GetPreviousRecordTimestamp). Lock order: FreeLockObj ->
// AllocLockObj -> node LockObj; publishing fills the node under its own lock
// and releases it before taking AllocLockObj. The reader takes AllocLockObj only
// and then reads its node without a lock: the node is pinned
// (pGetLastBuffer) until the reader asks for another one, and the lock it
// took orders every write of the producer before its reads.
#pragma once

#include <cstdint>
#include <mutex>

#include "capture/mem_pool.h"
#include "platform/clock.h"

enum BB_STREAM_TYPE : int {
  BB_STYPE_NOT_DEFINED = 0,
  BB_STYPE_VIDEO = 1,
  BB_STYPE_AUDIO = 2,
  BB_STYPE_3G = 3,
};

enum BB_FRAME_TYPE : int {
  BB_FTYPE_NOT_DEFINED = 0,  // audio
  BB_FTYPE_I_FRAME = 1,
  BB_FTYPE_P_FRAME = 2,
};

// One frame node.
struct BB_BUFFER {
  unsigned long long ulTimestamp = 0;  // capture time, ms since 1970 UTC
  unsigned long long ulSequence = 0;   // 1, 2, 3 ... per buffer, set when filled
  unsigned long long ulStreamNum = 0;  // unused, 0
  unsigned unSize = 0;                 // payload bytes; 0 while free
  BB_BUFFER* pPrev = nullptr;          // free list or frame list
  BB_BUFFER* pNext = nullptr;
  BB_STREAM_TYPE StreamType = BB_STYPE_NOT_DEFINED;
  BB_FRAME_TYPE FrameType = BB_FTYPE_NOT_DEFINED;
  char* pData = nullptr;               // payload in the pool
  std::mutex LockObj;                  // held while the node is filled or evicted
  // Whether the node is on the frame list; guarded by AllocLockObj. Lets the
  // reader's lookup tell a node it may follow from one already recycled.
  bool bOnFrameList = false;
  // Frames were given back just before this one (a video key frame): the
  // footage before it does not run on into it. Cleared by GetFreeNode; the
  // producer may set it before PutNode.
  bool bFollowsGap = false;
};

// One index entry per indexed I-frame.
struct BB_INDEX {
  unsigned long long ulTimestamp = 0;
  BB_BUFFER* pBuffer = nullptr;
  BB_INDEX* pPrev = nullptr;  // oldest -> newest; unused entries chain by pNext
  BB_INDEX* pNext = nullptr;
};

struct BB_BUFFER_INST {
  unsigned long long ulSequence = 0;  // last sequence number handed out
  unsigned unBufferNodeCount = 0;
  MEM_POOL_INST* pPoolInst = nullptr;
  BB_BUFFER* pGetLastBuffer = nullptr;  // the reader's node; never evicted
  BB_BUFFER* pBuffer = nullptr;         // all nodes
  BB_BUFFER* pFreeHead = nullptr;
  BB_BUFFER* pFreeTail = nullptr;
  BB_BUFFER* pAllocHead = nullptr;      // frame list: oldest at the head
  BB_BUFFER* pAllocTail = nullptr;
  std::mutex FreeLockObj;   // free list and pool
  std::mutex AllocLockObj;  // frame list, index, pGetLastBuffer
  BB_INDEX* pIndex = nullptr;           // all index entries
  unsigned unIndexCount = 0;
  BB_INDEX* pIndexHead = nullptr;       // oldest indexed I-frame
  BB_INDEX* pIndexTail = nullptr;
  BB_INDEX* pFreeIndex = nullptr;       // unused entries
  // Given when the reader moves to another node: the one it held may be
  // evicted from then on (the producer's wait for space).
  platform::Wakeup Unpinned;
};

// The recorder's one frame buffer: created by capture start before the
// recording thread exists, and not replaced while it runs.
extern BB_BUFFER_INST* g_pBufferInst;

// Derived sizes.
inline constexpr unsigned BB_NODES_PER_SECOND = 100;
inline constexpr unsigned BB_EXTRA_INDEX_ENTRIES = 20;
inline constexpr unsigned BB_POOL_MIN_ALLOC = 32;
// Returned when the index array cannot be allocated.
inline constexpr int BB_CREATE_NO_INDEX = 4;

// unBPS: bits per second of everything stored; unSeconds: history to hold.
// 0 on success (*ppInst set); 1 for a null ppInst; 2 instance, 3 node array
// not allocated; the pool's code when the pool cannot be created;
// BB_CREATE_NO_INDEX when the index cannot be. On failure nothing stays
// allocated and *ppInst is not touched.
int BB_BUFFER_Create(BB_BUFFER_INST** ppInst, unsigned unBPS, unsigned unSeconds);

// Destroys everything; null is ignored. No other thread may use the buffer.
void BB_BUFFER_Delete(BB_BUFFER_INST* pInst);

// Producer: a node with a payload area of at least unSize bytes (its unSize
// set to unSize), evicting old frames as needed; null when the space cannot
// be found without touching the reader's node or anything newer.
BB_BUFFER* BB_BUFFER_GetFreeNode(BB_BUFFER_INST* pInst, unsigned unSize);

// Producer: copies the frame into the node obtained from GetFreeNode and
// publishes it (and indexes it when it is an I-frame and an entry is free).
// 0 on success. A node that does not belong to the buffer, a frame larger
// than the node's reserved size, or a missing payload is refused with -1;
// the node then goes back to the free list and must not be used again.
int BB_BUFFER_PutNode(BB_BUFFER_INST* pInst, BB_BUFFER* pBuffer, char* pData, unsigned unSize,
                      unsigned long long ulTimestamp, BB_STREAM_TYPE StreamType,
                      BB_FRAME_TYPE FrameType);

// Reader: with a timestamp, the newest indexed I-frame at or before it (the
// oldest indexed one when all are later, null when none is indexed), with or
// without a previous node; otherwise, with no previous node the newest node,
// with one the node after it (null when it is the newest). A non-null result is
// pinned as the reader's node. A previous node that is no longer on the frame
// list (already recycled) cannot be followed: the newest node is returned, as
// for a reader without a previous node.
BB_BUFFER* BB_BUFFER_GetNextNode(BB_BUFFER_INST* pInst, BB_BUFFER* pPrevBuffer,
                                 unsigned long long ulPreviousRecordTimestamp);

// Reader: a frame it has read before, again: pNode, pinned as the reader's
// node, when it still holds the frame numbered ulSequence; null when that
// frame is gone (evicted once the reader had moved past it), and the reader
// keeps its node.
BB_BUFFER* BB_BUFFER_GetKeptNode(BB_BUFFER_INST* pInst, BB_BUFFER* pNode, unsigned long long ulSequence);

// Producer: waits up to unTimeoutMs for the reader to move on to another node
// (given since the last wait); true when it did. Through the process clock.
bool BB_BUFFER_WaitUnpinned(BB_BUFFER_INST* pInst, unsigned unTimeoutMs);

// Reader: the timestamp of the newest indexed I-frame at least
// unPreviousRecordTime seconds older than the newest indexed I-frame; the
// oldest indexed one's when none is that old; 0 when nothing is indexed.
unsigned long long BB_BUFFER_GetPreviousRecordTimestamp(BB_BUFFER_INST* pInst,
                                                        unsigned unPreviousRecordTime);
