// How this process's heap hands memory back to the system.
//
// The collector's largest lists (every usage sample of the history, tens of megabytes) are built
// anew and dropped whole every few collections. Left to the allocator's defaults, such a block can
// land inside the heap, where freeing it leaves a hole that stays resident while the next list is
// mapped elsewhere. Nothing here fails; without a tunable allocator both calls do nothing.
#pragma once

namespace ravelind::heap {

// Called once at start: blocks of this size and more are mapped on their own, so freeing one
// gives its pages back at once.
void mapLargeBlocksApart();

// Gives the free pages inside the heap back to the system (after a collection freed much).
void releaseFreePages();

}  // namespace ravelind::heap
