#include "sites/site_table.h"

#include <algorithm>
#include <cassert>
#include <numeric>
#include <utility>

namespace venkoip::board {

namespace {

// A chunk is split beyond twice this size and rebuilt ones are cut to it; one that shrinks
// below a quarter of it joins the chunk before it when they fit together. A commit then
// copies at most a few hundred entries per chunk it touches, and a lookup is two binary
// searches.
constexpr std::size_t kChunkSize = 256;

using Prefix = SiteTable::Prefix;

// An identifier with its prefix, as a search or a commit holds it.
struct Key {
  Prefix prefix;
  std::string_view id;
  explicit Key(std::string_view text) : prefix(Prefix::Of(text)), id(text) {}
};

// The identifier of an entry, of a chunk's slot (its first) or of a key.
template <typename T>
std::string_view IdOf(const T& x) {
  if constexpr (requires { x.site; }) {
    return x.site->id;
  } else if constexpr (requires { x.first; }) {
    return x.first;
  } else {
    return x.id;
  }
}

// Whether a's identifier comes before b's (Before) or is b's (Same): the prefixes decide
// wherever they differ, and only where they do not are the identifiers themselves read.
template <typename A, typename B>
bool Before(const A& a, const B& b) {
  return a.prefix != b.prefix ? a.prefix < b.prefix : IdOf(a) < IdOf(b);
}
template <typename A, typename B>
bool Same(const A& a, const B& b) {
  return a.prefix == b.prefix && IdOf(a) == IdOf(b);
}

bool IdLess(const SiteTable::Entry& a, const SiteTable::Entry& b) { return Before(a, b); }

}  // namespace

SiteTable::Prefix SiteTable::Prefix::Of(std::string_view id) {
  Prefix prefix;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t byte = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
    std::uint64_t& half = i < 8 ? prefix.high : prefix.low;
    half = half << 8 | byte;
  }
  return prefix;
}

SiteTable SiteTable::Of(std::vector<Site> sites) { return SiteTable().With(std::move(sites), {}); }

void SiteTable::Seek(const Chunks& chunks, std::string_view after, std::size_t& chunk,
                     std::size_t& entry) {
  // The last chunk whose first identifier is not above `after` holds the position, or the
  // position is the start of the chunk after it.
  auto it = std::upper_bound(chunks.begin(), chunks.end(), after,
                             [](std::string_view id, const Slot& c) { return id < c.first; });
  if (it == chunks.begin()) {
    chunk = 0;
    entry = 0;
    return;
  }
  --it;
  chunk = static_cast<std::size_t>(it - chunks.begin());
  const Chunk& c = *it->entries;
  entry = static_cast<std::size_t>(
      std::upper_bound(c.begin(), c.end(), after,
                       [](std::string_view id, const Entry& e) { return id < e.site->id; }) -
      c.begin());
  if (entry == c.size()) {
    ++chunk;
    entry = 0;
  }
}

const SiteTable::Entry* SiteTable::Find(std::string_view id) const {
  const Key key(id);
  for (const Chunks& chunks : by_state_) {
    auto it = std::upper_bound(chunks.begin(), chunks.end(), key,
                               [](const Key& k, const Slot& c) { return Before(k, c); });
    if (it == chunks.begin()) continue;
    const Chunk& c = *(--it)->entries;
    auto at = std::lower_bound(c.begin(), c.end(), key,
                               [](const Entry& e, const Key& k) { return Before(e, k); });
    if (at != c.end() && Same(key, *at)) return &*at;
  }
  return nullptr;
}

SiteTable SiteTable::With(std::vector<Site> put, const std::vector<std::string>& forget,
                          const std::vector<const Site*>& held) const {
  assert(held.empty() || held.size() == put.size());
  SiteTable next = *this;
  next.version_ = version_ + 1;

  // The records put, in identifier order, the last of an identifier given twice only; the
  // identifiers forgotten, each once, but for those also put (they stay).
  std::vector<std::size_t> order(put.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return put[a].id < put[b].id; });
  order.erase(order.begin(),
              std::unique(order.rbegin(), order.rend(),
                          [&](std::size_t a, std::size_t b) { return put[a].id == put[b].id; })
                  .base());
  std::vector<std::string_view> gone(forget.begin(), forget.end());
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  std::erase_if(gone, [&](std::string_view id) {
    auto at = std::lower_bound(order.begin(), order.end(), id,
                               [&](std::size_t i, std::string_view key) { return put[i].id < key; });
    return at != order.end() && put[*at].id == id;
  });

  // Per state: the identifiers that leave it (forgotten, or replaced) and the entries that
  // enter it, each in identifier order since both lists are taken in that order. A replaced
  // site leaves its old state and enters its new one, which may be the same.
  std::array<std::vector<Key>, 3> leave;
  std::array<std::vector<Entry>, 3> enter;
  auto leaves = [&](const Site& old, std::string_view id) {
    leave[Index(old.state)].emplace_back(id);
    --next.counts_[Index(old.state)];
    next.in_conflict_ -= old.conflict_since != 0;
  };
  auto g = gone.begin();
  auto forget_below = [&](const std::string* id) {
    for (; g != gone.end() && (id == nullptr || *g < *id); ++g) {
      if (const Site* old = FindSite(*g)) leaves(*old, *g);
    }
  };
  for (std::size_t i : order) {
    forget_below(&put[i].id);
    const Site* old = held.empty() ? FindSite(put[i].id) : held[i];
    assert(old == FindSite(put[i].id));
    auto site = std::make_shared<const Site>(std::move(put[i]));
    if (old != nullptr) leaves(*old, site->id);
    ++next.counts_[Index(site->state)];
    next.in_conflict_ += site->conflict_since != 0;
    const Prefix prefix = Prefix::Of(site->id);
    enter[Index(site->state)].push_back(Entry{std::move(site), next.version_, prefix});
  }
  forget_below(nullptr);

  for (std::size_t s = 0; s < 3; ++s) {
    if (leave[s].empty() && enter[s].empty()) continue;
    const Chunks& old = by_state_[s];
    Chunks rebuilt;
    rebuilt.reserve(old.size() + enter[s].size() / kChunkSize + 1);
    auto l = leave[s].begin();
    auto n = enter[s].begin();
    auto slot = [](std::shared_ptr<const Chunk> chunk) {
      const Entry& first = chunk->front();
      return Slot{first.prefix, first.site->id, std::move(chunk)};
    };
    auto emit = [&](Chunk entries) {
      if (entries.empty()) return;
      if (entries.size() < kChunkSize / 4 && !rebuilt.empty() &&
          rebuilt.back().entries->size() + entries.size() <= kChunkSize) {
        Chunk joined = *rebuilt.back().entries;
        joined.insert(joined.end(), entries.begin(), entries.end());
        rebuilt.back() = slot(std::make_shared<const Chunk>(std::move(joined)));
        return;
      }
      const std::size_t pieces = entries.size() <= 2 * kChunkSize
                                     ? 1
                                     : (entries.size() + kChunkSize - 1) / kChunkSize;
      const std::size_t per = (entries.size() + pieces - 1) / pieces;
      for (std::size_t at = 0; at < entries.size(); at += per) {
        const std::size_t end = std::min(entries.size(), at + per);
        rebuilt.push_back(slot(std::make_shared<const Chunk>(
            std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end)))));
      }
    };
    for (std::size_t c = 0; c <= old.size(); ++c) {
      // Chunk c covers the identifiers from its first up to the next chunk's first; the
      // first chunk also covers everything before it. With no chunk, everything enters here.
      const bool last_chunk = c + 1 >= old.size();
      auto below_next = [&](const auto& x) { return last_chunk || Before(x, old[c + 1]); };
      if (c == old.size()) {
        if (old.empty()) emit(Chunk(n, enter[s].end()));
        break;
      }
      auto l_end = l;
      while (l_end != leave[s].end() && below_next(*l_end)) ++l_end;
      auto n_end = n;
      while (n_end != enter[s].end() && below_next(*n_end)) ++n_end;
      if (l == l_end && n == n_end) {
        rebuilt.push_back(old[c]);
        continue;
      }
      Chunk entries;
      entries.reserve(old[c].entries->size() + static_cast<std::size_t>(n_end - n));
      for (const Entry& entry : *old[c].entries) {
        while (l != l_end && Before(*l, entry)) ++l;
        if (l != l_end && Same(*l, entry)) continue;
        entries.push_back(entry);
      }
      l = l_end;
      Chunk merged;
      merged.reserve(entries.size() + static_cast<std::size_t>(n_end - n));
      std::merge(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()),
                 n, n_end, std::back_inserter(merged), IdLess);
      n = n_end;
      emit(std::move(merged));
    }
    next.by_state_[s] = std::move(rebuilt);
  }
  return next;
}

}  // namespace venkoip::board
