// Hashes of names, which other users choose: keyed with a seed drawn for
// each run, so that nobody can make two names share a hash on purpose, and
// read eight bytes a step.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>

// Spreads every bit of `k` over all bits of the result (a bijection).
inline std::uint64_t mix_bits(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

// The hash of the `length` bytes at `bytes` under `seed`; not yet mixed
// (mix_bits) where all its bits matter. The last step loads the last eight
// bytes at once, overlapping the step before: a copy of fewer bytes would
// make the load wait for them to reach memory.
inline std::uint64_t hash_bytes(std::uint64_t seed, const char* bytes, std::size_t length) {
  const char* end = bytes + length;
  std::uint64_t h = (14695981039346656037ull ^ seed) + length;
  std::uint64_t word = 0;
  for (; end - bytes > 8; bytes += 8) {
    memcpy(&word, bytes, 8);
    h = (h ^ word) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  word = 0;
  if (length >= 8) {
    memcpy(&word, end - 8, 8);
  } else {
    for (; bytes < end; ++bytes) word = (word << 8) | static_cast<unsigned char>(*bytes);
  }
  h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 31);
}
