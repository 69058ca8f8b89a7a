/*
 * Keeps one copy of each distinct capture, keyed by its SHA-256, with a count of the job ids
 * naming it and a cache of syntheses per capture. remember digests and copies outside the mutex,
 * then links the job id to the key under it. unlink_locked lowers the count and hands the last
 * entry out; each caller declares its holder before the lock guard, so the entry is destroyed
 * after the mutex is released. StoreCaptures holds shared pointers to every job's bytes from
 * construction, so a run reads its captures even after release. Its release goes through
 * release_if, so a job remembered again meanwhile is left alone.
 */
#include "ql_simprep/capture_store/capture_store.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "ql_base/digest/digest.hpp"

namespace ql_simprep::capture_store {

std::uint64_t held_measure(const surface_capture::CaptureBuffers& b) {
  // For example, 3 point values and 3 normal values count 48, and a frame with a 4-character key,
  // 2 cells and 6 outline values adds 160 + 4 + 16 + 24 = 204.
  std::uint64_t n = 8 * (std::uint64_t{b.points.size()} + b.normals.size());
  for (const auto& f : b.frames) n += 160 + f.key.size() + 8 * std::uint64_t{f.cells.size()} + 4 * std::uint64_t{f.outline.size()};
  for (const auto& h : b.entity_hashes) n += h.size();
  n += b.sensor_layout_hash.size();
  for (const auto& w : b.warnings) n += w.size();
  std::uint64_t quads = 0;
  if (b.cell_area) quads += b.cell_area->size();
  if (b.cell_tris) quads += b.cell_tris->size();
  if (b.cell_tris_offsets) quads += b.cell_tris_offsets->size();
  return n + 4 * quads;
}

std::size_t CaptureStore::KeyHash::operator()(const CaptureKey& key) const noexcept {
  // The key is a digest: any eight of its bytes are already uniformly spread.
  std::size_t h;
  // memcpy takes the first sizeof(size_t) bytes without assuming anything about the key's
  // alignment.
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

namespace {

// Asks the system for every whole page of a fresh buffer in one call instead of one fault per
// page: freed memory goes back to the system at once, so a large copy always lands on new pages,
// and faulting them one by one costs as much as hashing them. Without the call (an older
// system) the pages are faulted in as they are written, with the same result.
void populate(char* at, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // lo rounds up and hi rounds down to page boundaries, so only whole pages inside the buffer are
  // touched. With 4096-byte pages, at 0x1010 and n 0x3000 give lo 0x2000 and hi 0x4000, which is
  // two pages.
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(at) + page - 1) & ~(page - 1);
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(at + n) & ~(page - 1);
  // The result is ignored: if the call fails, the pages simply fault in as they are written.
  if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)n;
#endif
}

// One pass over the data: each block is copied, then hashed from the copy while it is still in
// cache, so the source is read from memory once.
std::pair<CaptureKey, SharedBytes> digest_and_copy(std::string_view data) {
  constexpr std::size_t kBlock = 64 * 1024;
  // Data up to 64 KiB is hashed and copied whole. Larger data takes one pass of block copies and
  // hashes; 150 KiB, for example, goes as 64, 64 and 22 KiB.
  if (data.size() <= kBlock) return {ql_base::digest::sha256(data), std::make_shared<const std::string>(data)};
  auto copy = std::make_shared<std::string>();
  ql_base::digest::Sha256Stream stream;
  // resize_and_overwrite hands over the buffer unzeroed; the loop writes every byte, and returning
  // n keeps the full length.
  copy->resize_and_overwrite(data.size(), [&](char* out, std::size_t n) {
    populate(out, n);
    for (std::size_t at = 0; at < n; at += kBlock) {
      const std::size_t len = std::min(kBlock, n - at);
      std::memcpy(out + at, data.data() + at, len);
      stream.update(std::string_view(out + at, len));
    }
    return n;
  });
  return {stream.finish(), std::move(copy)};
}

}  // namespace

CaptureKey CaptureStore::remember(std::string_view job_id, std::string_view data) {
  auto [key, copy] = digest_and_copy(data);
  std::optional<Entry> dropped;  // freed after the mutex is let go
  std::lock_guard lock(mutex_);
  // Same job with the same content: nothing changes, and the fresh copy is discarded on return.
  if (const auto it = job_keys_.find(job_id); it != job_keys_.end() && it->second == key) return key;
  // The job's earlier capture is unlinked before the new key is looked up. When no other job named
  // it, its entry moves into dropped.
  dropped = unlink_locked(job_id);
  if (const auto it = captures_.find(key); it != captures_.end()) {
    // The content is already held, so only the count rises and this call's copy is freed; each
    // distinct content is stored once.
    ++it->second.jobs;
  } else {
    captures_.emplace(key, Entry{std::move(copy), {}, 1});
  }
  job_keys_.insert_or_assign(std::string(job_id), key);
  return key;
}

std::optional<CaptureStore::Entry> CaptureStore::unlink_locked(std::string_view job_id) {
  const auto id = job_keys_.find(job_id);
  if (id == job_keys_.end()) return std::nullopt;
  const CaptureKey key = id->second;
  job_keys_.erase(id);
  const auto entry = captures_.find(key);
  if (entry == captures_.end()) return std::nullopt;
  // The count falls once per job id. The entry leaves the map only when the last job naming it
  // goes, and is moved out for the caller to free after unlocking.
  if (--entry->second.jobs > 0) return std::nullopt;
  std::optional<Entry> out(std::move(entry->second));
  captures_.erase(entry);
  return out;
}

void CaptureStore::release(std::string_view job_id) {
  // Declared before the lock guard, so a dropped entry is destroyed after the mutex is released.
  std::optional<Entry> dropped;
  std::lock_guard lock(mutex_);
  dropped = unlink_locked(job_id);
}

void CaptureStore::release_if(std::string_view job_id, const CaptureKey& key) {
  std::optional<Entry> dropped;
  std::lock_guard lock(mutex_);
  const auto id = job_keys_.find(job_id);
  // A job remembered again with other content since the view took it keeps its new capture.
  if (id == job_keys_.end() || id->second != key) return;
  dropped = unlink_locked(job_id);
}

void CaptureStore::clear() {
  std::lock_guard lock(mutex_);
  // Entries are destroyed here with the mutex held; views holding SharedBytes keep their own
  // captures alive.
  captures_.clear();
  job_keys_.clear();
}

std::uint64_t CaptureStore::held_bytes() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& [key, entry] : captures_) {
    // Each distinct capture counts once, however many jobs name it.
    total += entry.bytes->size();
    for (const auto& [synth, buffers] : entry.syntheses) total += held_measure(*buffers);
  }
  return total;
}

std::size_t CaptureStore::job_count() const {
  std::lock_guard lock(mutex_);
  return job_keys_.size();
}

std::optional<std::pair<CaptureKey, SharedBytes>> CaptureStore::take(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  const auto id = job_keys_.find(job_id);
  if (id == job_keys_.end()) return std::nullopt;
  const auto entry = captures_.find(id->second);
  if (entry == captures_.end()) return std::nullopt;
  // The shared pointer is copied out, so the caller keeps the bytes even if the store later drops
  // the entry.
  return std::pair{id->second, entry->second.bytes};
}

SharedBuffers CaptureStore::cached(const CaptureKey& key, std::string_view synth_key) const {
  std::lock_guard lock(mutex_);
  const auto entry = captures_.find(key);
  if (entry == captures_.end()) return nullptr;
  const auto hit = entry->second.syntheses.find(synth_key);
  // Both an unknown capture and an uncached synthesis give nullptr.
  return hit == entry->second.syntheses.end() ? nullptr : hit->second;
}

void CaptureStore::cache(const CaptureKey& key, SynthKey synth_key, SharedBuffers buffers) {
  SharedBuffers replaced;  // an earlier synthesis under equal bytes, freed after the mutex
  std::lock_guard lock(mutex_);
  const auto entry = captures_.find(key);
  // No capture is held under the key, so the buffers are not stored.
  if (entry == captures_.end()) return;
  auto& syntheses = entry->second.syntheses;
  if (const auto hit = syntheses.find(synth_key); hit != syntheses.end()) {
    // The earlier buffers move into `replaced`, which is destroyed after the lock guard.
    replaced = std::exchange(hit->second, std::move(buffers));
  } else {
    syntheses.emplace(std::move(synth_key), std::move(buffers));
  }
}

StoreCaptures::StoreCaptures(std::shared_ptr<CaptureStore> store, std::vector<std::optional<std::string>> job_ids)
    : store_(std::move(store)), job_ids_(std::move(job_ids)) {
  captures_.reserve(job_ids_.size());
  // There is one take per id, each under its own lock. An absent id, or an id the store does not
  // know, leaves that slot without a capture.
  for (const auto& id : job_ids_) captures_.push_back(id ? store_->take(*id) : std::nullopt);
}

bool StoreCaptures::wants(std::size_t job) const { return job < captures_.size() && captures_[job].has_value(); }

std::string_view StoreCaptures::capture(std::size_t job) const {
  if (job >= captures_.size()) throw std::out_of_range("capture asked for a job beyond the view");
  const auto& c = captures_[job];
  // A job without a capture reads as an empty view, the same as an empty capture; wants tells the
  // two apart.
  return c ? std::string_view(*c->second) : std::string_view();
}

std::optional<std::vector<std::optional<std::string_view>>> StoreCaptures::slices() const {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(captures_.size());
  // Always returns a list with one slot per job, never the absent result.
  for (const auto& c : captures_) out.push_back(c ? std::optional<std::string_view>(*c->second) : std::nullopt);
  return out;
}

std::optional<CaptureKey> StoreCaptures::key(std::size_t job) const {
  if (job >= captures_.size() || !captures_[job]) return std::nullopt;
  return captures_[job]->first;
}

SharedBuffers StoreCaptures::cached(const CaptureKey& key, std::string_view synth_key) const {
  return store_->cached(key, synth_key);
}

void StoreCaptures::cache(const CaptureKey& key, SynthKey synth_key, SharedBuffers buffers) const {
  store_->cache(key, std::move(synth_key), std::move(buffers));
}

void StoreCaptures::release(std::size_t job) const {
  if (job >= captures_.size() || job >= job_ids_.size()) return;
  // release_if does nothing when the job id now names different content.
  if (!job_ids_[job] || !captures_[job]) return;
  store_->release_if(*job_ids_[job], captures_[job]->first);
}

}  // namespace ql_simprep::capture_store
