#pragma once

namespace odb::platform {

// Makes the allocator give large blocks (a camera's pictures and frames,
// 1 MiB and more) back to the system when they are freed. By default it
// raises its mapping threshold to the largest block freed so far and then
// keeps such blocks in the arena of the thread that freed them for reuse;
// every camera's frame thread is a thread of its own, so a long run of
// cameras added and removed kept hundreds of MB. Called once, first thing.
void give_large_blocks_back_when_freed();

}  // namespace odb::platform
