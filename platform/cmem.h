// Stand-in for the contiguous-memory library (CMEM) with the operations the
// recorder needs: open the driver, map a physical address range, unmap,
// close.
//
// The driver's device file is "/dev/cmem" (a logical path: under the board
// root on the host). Its byte offset is the physical address, so mapping a
// physical range is an mmap of the device file at that offset. On the host
// the AV server creates the file; on the board the real driver answers the
// same mmap.
#pragma once

#include <cstddef>

// Opens the driver. 0 on success, -1 when the device file cannot be opened.
// Calls nest: each successful CMEM_init needs its CMEM_exit.
int CMEM_init();
// Closes the driver once the last user is gone. 0, or -1 when it was not open.
int CMEM_exit();
// True while the driver is open.
bool CMEM_isInitialized();
// Maps size bytes at the physical address, readable, writable and shared.
// Returns the address or nullptr (driver not open, size 0, address not page
// aligned, or a range beyond the end of a regular device file, which would
// fault on the first access rather than fail here).
void* CMEM_map(unsigned long physp, std::size_t size);
// Unmaps a range returned by CMEM_map. 0 or -1.
int CMEM_unmap(void* userp, std::size_t size);
