#pragma once
// What an operator asks of the running board: forget a site or a selection of sites, silence
// a site until a time, end a silence. An action goes through the writer like a report, in the
// order it arrived, and is an event itself with who asked for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sites/site.h"

namespace venkoip::board {

struct Action {
  enum class Kind { kForget, kForgetSelection, kSilence, kUnsilence };
  Kind kind = Kind::kForget;
  std::string actor{};  // the caller's name, as the event records it
  std::string site{};   // kForget, kSilence, kUnsilence: the identifier's bytes
  // kForgetSelection: sites whose last report is older than this many days, and/or whose
  // identifier matches this glob (fnmatch, over the identifier's bytes); at least one given.
  std::optional<std::int64_t> silent_days{};
  std::optional<std::string> pattern{};
  // kForgetSelection: only count the sites it would take; nothing changes, no event.
  bool dry_run = false;
  TimeMs until = 0;    // kSilence: after the time the action is applied
  std::string reason{};  // kSilence
};

struct ActionResult {
  enum class Status { kDone, kNoSuchSite, kStoreFailed };
  Status status = Status::kDone;
  std::size_t count = 0;  // the sites it applied to
  Event event{EventKind::kForget, {}, {}, {}, State::kUp, 0};  // the action's event, with its id
};

// The text a selection is recorded under: "silent_days=N pattern=GLOB", the parts given.
std::string SelectionText(const Action& action);

}  // namespace venkoip::board
