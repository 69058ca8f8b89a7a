// The working memory of one synthesis call's region walks. A call walks thousands of regions on
// the pool; allocating and freeing each region's lists made the allocator hand pages back to the
// system and fault them in again thousands of times per call (the module gives freed memory back
// at once), with every hand-back interrupting all the pool's cores. Instead each worker leases a
// slot for one region: it walks into the slot's lists, which it reuses from region to region,
// and copies the region's part once, at its exact length, into the slot's blocks. Nothing is
// freed until the store goes, at the end of the call.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "ql_geo/surfgrid/build/walk.hpp"
#include "ql_geo/surfgrid/collector/collector.hpp"

namespace ql_geo::surfgrid::build {

class RegionStore {
 public:
  struct Slot {
    // The lists start at a size that holds a typical region, so they rarely grow. The blocks
    // refill the store's spares first.
    explicit Slot(collector::SpareBlocks* spares);
    WalkScratch walk;
    collector::RegionLists lists;
    collector::Blocks blocks;  // the kept regions' lists
  };

  // One slot for the life of one region. A thread that runs another region while it holds one
  // (a nested wait on the pool) leases a second slot; there are never more slots than regions
  // being walked at once.
  class Lease {
   public:
    explicit Lease(RegionStore& store) : store_(store), slot_(store.take()) {}
    ~Lease() { store_.give_back(slot_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot& operator*() const noexcept { return *slot_; }
    Slot* operator->() const noexcept { return slot_; }

   private:
    RegionStore& store_;
    Slot* slot_;
  };

  RegionStore() = default;
  RegionStore(const RegionStore&) = delete;
  RegionStore& operator=(const RegionStore&) = delete;

  // Bytes the slots' blocks hold.
  std::size_t kept_bytes() const;
  // Bytes the store holds in all: the blocks and every slot's lists.
  std::size_t held_bytes() const;

  // Makes the store ready for another call, keeping its memory: every kept list is forgotten
  // (the pieces that read them must be gone) and every slot's blocks become spares that any slot
  // fills again before it allocates; spares the last call left unused are freed. No lease may be
  // out.
  void reset();

 private:
  Slot* take();
  void give_back(Slot* slot) noexcept;

  mutable std::mutex mutex_;
  collector::SpareBlocks spares_;  // blocks of earlier calls (see reset)
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
};

}  // namespace ql_geo::surfgrid::build
