#pragma once
// The sites as the writer last committed them: an immutable table that the writer publishes
// whole after each commit, so that any number of readers (the page, the API, /metrics, the
// reception's lookups) use one consistent table without a lock while the writer builds the
// next one.
//
// The sites are kept per state, each state in identifier-byte order, in chunks of a few
// hundred shared between successive tables: a new table copies only the chunks its changes
// fall in and the list of chunks, never the sites themselves (each is shared, read-only).
// The counts per state and of sites in conflict are kept as the table changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sites/site.h"

namespace venkoip::board {

class SiteTable {
 public:
  // The first 16 bytes of an identifier (zero after its end) as two big-endian numbers.
  // Where two prefixes differ they order the identifiers as their bytes do, so a search
  // compares these and reads an identifier itself only where its prefix equals the key's.
  struct Prefix {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    static Prefix Of(std::string_view id);
    friend auto operator<=>(const Prefix&, const Prefix&) = default;
  };

  struct Entry {
    std::shared_ptr<const Site> site;
    std::uint64_t version;  // the version of the table that last changed this site
    Prefix prefix;          // of site->id
  };

  SiteTable() = default;
  // A table of these sites at version 1 (each id once).
  static SiteTable Of(std::vector<Site> sites);
  // This table with `put` (records replacing those with the same identifiers, or new ones)
  // and the identifiers in `forget` removed, at the next version. `held`, when given, holds
  // for each of `put` its record in this table (nullptr: none), as Find gives it, so that
  // a caller who looked the sites up already does not pay for it twice.
  SiteTable With(std::vector<Site> put, const std::vector<std::string>& forget,
                 const std::vector<const Site*>& held = {}) const;

  // Counts from 1 for the first table; every With() adds one.
  std::uint64_t version() const { return version_; }
  std::size_t size() const { return counts_[0] + counts_[1] + counts_[2]; }
  std::size_t count(State state) const { return counts_[Index(state)]; }
  std::size_t in_conflict() const { return in_conflict_; }

  // The site's entry, valid as long as this table is; nullptr for an unknown identifier.
  const Entry* Find(std::string_view id) const;
  // The site's record, likewise.
  const Site* FindSite(std::string_view id) const {
    const Entry* entry = Find(id);
    return entry != nullptr ? entry->site.get() : nullptr;
  }

  // Calls visit(entry) for the sites in `state` whose identifier comes after `after` (from
  // the first when nullopt), in identifier order, until visit returns false.
  template <typename F>
  void Visit(State state, std::optional<std::string_view> after, F&& visit) const {
    const Chunks& chunks = by_state_[Index(state)];
    std::size_t c = 0, e = 0;
    if (after) Seek(chunks, *after, c, e);
    for (; c < chunks.size(); ++c, e = 0) {
      for (; e < chunks[c].entries->size(); ++e) {
        if (!visit((*chunks[c].entries)[e])) return;
      }
    }
  }

  // Every site, state by state.
  template <typename F>
  void VisitAll(F&& visit) const {
    for (State state : {State::kDown, State::kLate, State::kUp}) {
      bool more = true;
      Visit(state, std::nullopt, [&](const Entry& entry) { return more = visit(entry); });
      if (!more) return;
    }
  }

  static std::size_t Index(State state) { return static_cast<std::size_t>(state); }

 private:
  using Chunk = std::vector<Entry>;  // sorted by identifier, never empty, never changed
  // A chunk with its first identifier (held by the chunk's first site) and that one's
  // prefix, so that a search for the chunk reads only the list.
  struct Slot {
    Prefix prefix;
    std::string_view first;
    std::shared_ptr<const Chunk> entries;
  };
  using Chunks = std::vector<Slot>;

  // The position of the first entry whose identifier is above `after`.
  static void Seek(const Chunks& chunks, std::string_view after, std::size_t& chunk,
                   std::size_t& entry);

  std::uint64_t version_ = 0;
  std::array<Chunks, 3> by_state_{};
  std::array<std::size_t, 3> counts_{};
  std::size_t in_conflict_ = 0;
};

}  // namespace venkoip::board
