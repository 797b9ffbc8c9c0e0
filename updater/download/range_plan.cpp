#include "updater/download/range_plan.h"

#include <algorithm>

namespace tollivane::download {

void RangePlan::reset(std::uint64_t size, const std::vector<Region>& wanted) {
  size_ = size;
  parts_.clear();
  std::uint64_t at = 0;  // where the parts laid so far end
  for (const Region& region : wanted) {
    const std::uint64_t from = std::max(region.from, at);
    const std::uint64_t to = std::min(region.to, size);
    if (from >= to) continue;
    if (from > at) parts_.push_back(Part{at, from, from, -1});
    parts_.push_back(Part{from, from, to, -1});
    at = to;
  }
  if (at < size || parts_.empty()) parts_.push_back(Part{at, size, size, -1});
}

void RangePlan::want(Region region) {
  for (std::size_t index = 0; index < parts_.size(); ++index) {
    const Part part = parts_[index];
    const std::uint64_t from = std::max(region.from, part.begin);
    const std::uint64_t to = std::min(region.to, part.next);
    if (from >= to) continue;
    // Held before the region, the region itself, and the rest of the part with its owner.
    std::vector<Part> pieces;
    if (from > part.begin) pieces.push_back(Part{part.begin, from, from, -1});
    pieces.push_back(Part{from, from, to, -1});
    if (to < part.end || part.owner >= 0)
      pieces.push_back(Part{to, part.next, part.end, part.owner});
    parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(index));
    parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(index), pieces.begin(),
                  pieces.end());
    index += pieces.size() - 1;
  }
}

RangePlan::Part* RangePlan::partOf(int id) {
  for (Part& part : parts_) {
    if (part.owner == id) return &part;
  }
  return nullptr;
}

const RangePlan::Part* RangePlan::partOf(int id) const {
  for (const Part& part : parts_) {
    if (part.owner == id) return &part;
  }
  return nullptr;
}

std::optional<Assignment> RangePlan::assign(int id, bool allowSplit, std::uint64_t smallestHalf,
                                            const SplitTest& worthSplitting,
                                            const SplitShare& share) {
  release(id);
  Part* unowned = nullptr;
  Part* largest = nullptr;
  for (Part& part : parts_) {
    const std::uint64_t wanted = part.end - part.next;
    if (wanted == 0) continue;
    if (part.owner < 0) {
      if (unowned == nullptr || wanted > unowned->end - unowned->next) unowned = &part;
    } else if ((largest == nullptr || wanted > largest->end - largest->next) &&
               (!worthSplitting || worthSplitting(part.owner, wanted))) {
      largest = &part;
    }
  }
  if (unowned != nullptr) {
    unowned->owner = id;
    return Assignment{unowned->next, unowned->end, false};
  }
  if (!allowSplit || largest == nullptr || size_ == kUnknownSize) return std::nullopt;
  const std::uint64_t rest = largest->end - largest->next;
  if (rest / 2 < smallestHalf || rest / 2 == 0) return std::nullopt;
  // Anything but a share above half (a rate unknown may make it no number at all) is half.
  const double asked = share ? share(largest->owner) : 0.5;
  const double takerShare = asked > 0.5 ? std::min(asked, 1.0) : 0.5;
  const std::uint64_t farPart =
      std::min(rest - 1, std::max(rest / 2, static_cast<std::uint64_t>(rest * takerShare)));
  const std::uint64_t middle = largest->end - farPart;
  const Part taken{middle, middle, largest->end, id};
  largest->end = middle;
  parts_.insert(parts_.begin() + (largest - parts_.data()) + 1, taken);
  return Assignment{taken.begin, taken.end, true};
}

std::optional<Assignment> RangePlan::splitAt(int id, std::uint64_t at) {
  release(id);
  for (Part& part : parts_) {
    if (part.owner < 0 || part.next >= at || at >= part.end) continue;
    const Part taken{at, at, part.end, id};
    part.end = at;
    parts_.insert(parts_.begin() + (&part - parts_.data()) + 1, taken);
    return Assignment{taken.begin, taken.end, true};
  }
  return std::nullopt;
}

std::optional<Assignment> RangePlan::takeOver(int id, int owner) {
  release(id);
  Part* part = partOf(owner);
  if (part == nullptr || part->next == part->end) return std::nullopt;
  const Part taken{part->next, part->next, part->end, id};
  part->end = part->next;
  parts_.insert(parts_.begin() + (part - parts_.data()) + 1, taken);
  return Assignment{taken.begin, taken.end, true};
}

std::optional<Assignment> RangePlan::wantedBy(int id) const {
  const Part* part = partOf(id);
  if (part == nullptr) return std::nullopt;
  return Assignment{part->next, part->end, false};
}

std::uint64_t RangePlan::accept(int id, std::uint64_t size) {
  Part* part = partOf(id);
  if (part == nullptr) return 0;
  const std::uint64_t taken = std::min(size, part->end - part->next);
  part->next += taken;
  return taken;
}

void RangePlan::release(int id) {
  Part* part = partOf(id);
  if (part == nullptr) return;
  part->owner = -1;
  // A finished part joins the one before it, so that the row stays short.
  const auto index = static_cast<std::size_t>(part - parts_.data());
  if (part->next == part->end && index > 0 && parts_[index - 1].next == parts_[index - 1].end) {
    parts_[index - 1].end = part->end;
    parts_[index - 1].next = part->end;
    parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

void RangePlan::giveBack(int id, const ReachTest& reaches) {
  release(id);
  for (std::size_t index = 1; index < parts_.size();) {
    Part& before = parts_[index - 1];
    const Part& part = parts_[index];
    if (part.owner < 0 && part.next == part.begin && part.begin < part.end && before.owner >= 0 &&
        reaches(before.owner, part.end)) {
      before.end = part.end;
      parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(index));
      continue;
    }
    ++index;
  }
}

void RangePlan::endAt(int id) {
  Part* part = partOf(id);
  if (part == nullptr || part != &parts_.back()) return;
  part->end = part->next;
  size_ = part->next;
}

bool RangePlan::complete() const {
  return std::all_of(parts_.begin(), parts_.end(),
                     [](const Part& part) { return part.next == part.end; });
}

std::uint64_t RangePlan::held() const {
  std::uint64_t total = 0;
  for (const Part& part : parts_) total += part.next - part.begin;
  return total;
}

std::uint64_t RangePlan::heldPrefix() const {
  for (const Part& part : parts_) {
    if (part.next != part.end) return part.next;
  }
  return parts_.empty() ? 0 : parts_.back().end;
}

}  // namespace tollivane::download
