// How this process's heap hands memory back to the system.
//
// The collector's largest lists (every usage sample of the history, tens of megabytes) are built
// anew and dropped whole every few collections. Left to the allocator's defaults, such a block can
// land inside the heap, where freeing it leaves a hole that stays resident while the next list is
// mapped elsewhere. Nothing here fails; without a tunable allocator the calls do nothing.
//
// A process that lives for one command may instead take its heap in huge pages: a first collection
// of a large home touches a few hundred megabytes, and a page fault costs microseconds (ten on a
// virtual machine), so faulting 4 KiB at a time adds up to half a second. Huge pages are not for
// the long-running collector: they keep memory resident that small pages give back after a trim.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravelind::heap {

// The allocator settings a process that lives for one command starts with, given the current
// value of the allocator's settings variable (absent: unset); nothing when that value already says
// how to use huge pages, which then stands.
std::optional<std::string> hugePageSettings(std::optional<std::string_view> current);

// Called first thing by such a process: glibc reads these settings only from the environment when
// a process starts, so the process starts itself again, once, with them (same program, arguments
// and process id). Returns when it did not restart: the settings were already there, the allocator
// is not glibc's, or the restart failed, in which case the process simply goes on as it is.
void restartWithHugePages(char** argv);

// Called once at start: blocks of this size and more are mapped on their own, so freeing one
// gives its pages back at once.
void mapLargeBlocksApart();

// Gives the free pages inside the heap back to the system (after a collection freed much).
void releaseFreePages();

}  // namespace ravelind::heap
