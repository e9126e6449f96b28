// The known-destination table: linear probing over a seeded bucket hash, deletion by shifting
// back the records after the hole (no tombstones), and the smallest destinations kept aside in a
// short sorted list refilled by one pass over the table when evictions have used it up.
#include "mesh-core/transport/known_destination_table.hpp"

#include <algorithm>
#include <bit>

namespace morva::mesh {
namespace {

// How many of the smallest destinations one pass sets aside: a full table's evictions then read
// the whole table once every this many.
constexpr std::size_t SMALLEST_KEPT = 256;

std::uint64_t bucket_of(const DestinationHash& destination) {
  return seeded_bucket_hash(destination.bytes.data());
}

}  // namespace

std::size_t KnownDestinationTable::slot_for(const DestinationHash& destination) const {
  for (std::size_t at = bucket_of(destination) & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0 || records_[slot - 1].destination == destination) return at;
  }
}

const KnownDestinationTable::Keys* KnownDestinationTable::find(const DestinationHash& destination) const {
  if (!slots_) return nullptr;
  const std::uint32_t slot = slots_[slot_for(destination)];
  return slot == 0 ? nullptr : &records_[slot - 1].keys;
}

void KnownDestinationTable::grow_index(std::size_t slots) {
  // Fresh pages come zeroed: every slot free.
  slots_.reset(slots);
  mask_ = slots - 1;
  for (std::size_t i = 0; i < records_.size(); ++i)
    slots_[slot_for(records_[i].destination)] = static_cast<std::uint32_t>(i + 1);
}

void KnownDestinationTable::remember(const DestinationHash& destination, const Keys& keys,
                                     std::size_t capacity) {
  if (slots_) {
    if (const std::uint32_t slot = slots_[slot_for(destination)]; slot != 0) {
      records_[slot - 1].keys = keys;
      return;
    }
  }
  if (records_.size() >= std::max<std::size_t>(capacity, 1)) evict_smallest();
  if (!slots_ || (records_.size() + 1) * 2 > mask_ + 1)
    grow_index(std::bit_ceil(std::max<std::size_t>(16, 2 * (records_.size() + 1))));
  records_.push_back(KnownDestinationRecord{destination, keys});
  slots_[slot_for(destination)] = static_cast<std::uint32_t>(records_.size());
  note_added(destination);
}

void KnownDestinationTable::note_added(const DestinationHash& destination) {
  // An empty list says nothing of the table: the next eviction makes it again.
  if (smallest_.empty() || !(destination < smallest_.back())) return;
  smallest_.insert(std::upper_bound(smallest_.begin(), smallest_.end(), destination), destination);
  if (smallest_.size() > SMALLEST_KEPT) smallest_.pop_back();
}

void KnownDestinationTable::evict_smallest() {
  if (records_.empty()) return;
  if (smallest_.empty()) {
    std::vector<DestinationHash> all;
    all.reserve(records_.size());
    for (const KnownDestinationRecord& record : records_) all.push_back(record.destination);
    const std::size_t kept = std::min(SMALLEST_KEPT, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end());
    all.resize(kept);
    smallest_ = std::move(all);
    smallest_.shrink_to_fit();
  }
  const DestinationHash victim = smallest_.front();
  smallest_.erase(smallest_.begin());

  // Take the victim's slot out, shifting back the records after it that may sit in its place.
  std::size_t hole = slot_for(victim);
  const std::size_t place = slots_[hole] - 1;
  for (std::size_t at = (hole + 1) & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
    const std::size_t home = bucket_of(records_[slots_[at] - 1].destination) & mask_;
    if (((at - home) & mask_) >= ((at - hole) & mask_)) {
      slots_[hole] = slots_[at];
      hole = at;
    }
  }
  slots_[hole] = 0;

  // The last record fills the victim's place.
  const std::size_t last = records_.size() - 1;
  if (place != last) {
    records_[place] = records_[last];
    slots_[slot_for(records_[place].destination)] = static_cast<std::uint32_t>(place + 1);
  }
  records_.pop_back();
}

std::size_t KnownDestinationTable::held_bytes() const {
  return records_.held_bytes() + slots_.held_bytes() + smallest_.capacity() * sizeof(DestinationHash);
}

}  // namespace morva::mesh
