// The captures a host keeps for the length of an area run: each submitted facade job's capture
// document, held once per distinct content under its SHA-256, counted by the job ids naming it,
// with a cache of the syntheses made from it. One mutex guards everything; it is held for one
// bounded lookup or update and never while anything waits on the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ql_simprep/surface_join/join_captures.hpp"

namespace ql_simprep::capture_store {

using surface_join::CaptureKey;
using surface_join::SharedBuffers;
using surface_join::SynthKey;

// A capture's bytes: immutable once stored, freed by their last holder.
using SharedBytes = std::shared_ptr<const std::string>;

// The bytes one cached synthesis is counted for: 8 per point and normal value; per frame 160,
// its key, 8 per cell and 4 per outline value; the texts; 4 per value of the optional lists.
std::uint64_t held_measure(const surface_capture::CaptureBuffers& buffers);

class CaptureStore {
 public:
  CaptureStore() = default;
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // Keeps data for the job and returns its content key. The digest and the copy are made before
  // the mutex is taken; a job remembered again with the same content changes nothing, with other
  // content it lets go of its earlier capture first.
  CaptureKey remember(std::string_view job_id, std::string_view data);
  // Drops the job's reference; an unknown id does nothing.
  void release(std::string_view job_id);
  // Drops every capture and job id; the maps keep their capacity.
  void clear();
  // The distinct captures' lengths plus the measure of every cached synthesis.
  std::uint64_t held_bytes() const;
  std::size_t job_count() const;

  // What a join's view takes of one job: its key and a reference to its bytes.
  std::optional<std::pair<CaptureKey, SharedBytes>> take(std::string_view job_id) const;
  SharedBuffers cached(const CaptureKey& key, std::string_view synth_key) const;
  // Dropped when the capture is no longer held.
  void cache(const CaptureKey& key, SynthKey synth_key, SharedBuffers buffers);
  // Releases the job only while its id still names the capture the caller took.
  void release_if(std::string_view job_id, const CaptureKey& key);

 private:
  struct KeyHash {
    std::size_t operator()(const CaptureKey& key) const noexcept;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct Entry {
    SharedBytes bytes;
    std::unordered_map<SynthKey, SharedBuffers, TextHash, std::equal_to<>> syntheses;
    std::uint64_t jobs = 0;
  };

  // Both need the mutex held by the caller.
  void release_locked(std::string_view job_id);
  // Returns what the caller frees after letting go of the mutex.
  std::optional<Entry> unlink_locked(std::string_view job_id);

  mutable std::mutex mutex_;
  std::unordered_map<CaptureKey, Entry, KeyHash> captures_;
  std::unordered_map<std::string, CaptureKey, TextHash, std::equal_to<>> job_keys_;
};

// The join's view of a store for one run: per job, in the join's argument order, the id its
// capture was remembered under and the capture as the store held it when the view was made.
// Captures stay readable through the view after the store lets go of them.
class StoreCaptures final : public surface_join::JoinCaptures {
 public:
  // The mutex is taken once per job while the view is built, never across the list.
  StoreCaptures(std::shared_ptr<CaptureStore> store, std::vector<std::optional<std::string>> job_ids);

  bool wants(std::size_t job) const override;
  std::string_view capture(std::size_t job) const override;
  std::optional<std::vector<std::optional<std::string_view>>> slices() const override;
  std::optional<CaptureKey> key(std::size_t job) const override;
  SharedBuffers cached(const CaptureKey& key, std::string_view synth_key) const override;
  void cache(const CaptureKey& key, SynthKey synth_key, SharedBuffers buffers) const override;
  void release(std::size_t job) const override;

 private:
  std::shared_ptr<CaptureStore> store_;
  std::vector<std::optional<std::string>> job_ids_;
  std::vector<std::optional<std::pair<CaptureKey, SharedBytes>>> captures_;
};

}  // namespace ql_simprep::capture_store
