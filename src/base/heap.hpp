// The heap of the process at start, when a large structure (a data model of
// tens of megabytes) is built at once.
//
// Memory fresh from the system is mapped a 4 KiB page at a time, each on its
// first touch, and on a virtual machine every such page fault is dear (some
// 10 µs on ours): building 35 MB page by page costs more than the build
// itself. Reserve grows the heap of the main thread by the expected size in
// one step and asks the system to back that part with transparent huge
// pages (2 MiB each, madvise MADV_HUGEPAGE), so that it is mapped a few
// hundred times instead of thousands; pages of the reserve that are never
// touched cost nothing. Settle returns to glibc's usual steps.
//
// Both only tune glibc's allocator of the main thread; under another
// allocator (a sanitizer's) or without transparent huge pages they change
// nothing that a caller could notice. They are for a program's main thread
// during its start, before the threads that serve exist.
#pragma once

#include <cstddef>

namespace ostrel::heap {

// Grows the main heap by at least bytes (rounded up to 2 MiB) now, backed
// by transparent huge pages where the system offers them, and lets every
// later growth take as large a step until Settle. Large blocks come from
// the reserve as small ones do, and a large buffer freed during the build
// (the text of a file) is used again. Tuning glibc ends its own adjustment
// of the size from which a block gets a mapping of its own: that size is
// set where the adjustment would stop (32 MiB), for the rest of the process.
void Reserve(size_t bytes);

// The heap grows and shrinks by the usual steps again (128 KiB of slack);
// what Reserve mapped stays.
void Settle();

}  // namespace ostrel::heap
