// The Move lines a run printed lately, for the counts of its summaries. A
// move that first makes way for others (a one-byte mailbox moved out of its
// letter directory's way) says its Move line again after theirs, and is
// still one move; a move said again that fails again is one failed move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "convert/name_hash.h"

// How many of the latest Move lines a repeated one is looked for among.
constexpr std::size_t kRecentMoves = 16;

struct RecentMoves {
  std::uint64_t lines[kRecentMoves] = {};  // as hashes of their text
  int failed[kRecentMoves] = {};           // whether that move failed already
  std::size_t next = 0;                    // the slot the next new line takes
};

// The slot of the Move line `text` among `recent`. A line not among them
// takes the oldest slot, not failed, and *is_new is set to 1 (else 0).
inline std::size_t note_move_line(RecentMoves* recent, const std::string& text, int* is_new) {
  const std::uint64_t line = hash_bytes(0, text.data(), text.size());
  for (std::size_t i = 0; i < kRecentMoves; ++i) {
    if (recent->lines[i] == line) {
      *is_new = 0;
      return i;
    }
  }
  const std::size_t slot = recent->next;
  recent->lines[slot] = line;
  recent->failed[slot] = 0;
  recent->next = (slot + 1) % kRecentMoves;
  *is_new = 1;
  return slot;
}
